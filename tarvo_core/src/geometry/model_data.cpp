/*
 * Converts models between owning structures and views that only point into them, compares models
 * for equality, and describes the types to the reflection system. Both conversions walk the same
 * optional members, and one that is absent on one side stays absent on the other. Building a view
 * takes spans over the owner's arrays, so the view is usable only while that owner lives and its
 * arrays are not resized. Building an owner copies every array, which ends the dependence on the
 * source. The enum lookup near the end works on the item names and former names registered in the
 * reflection block below it.
 */
#include "tarvo_core/geometry/model_data.h"

#include "model_enum_names.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/utils/string_utils.h"

namespace tarvo {

namespace {

// The storage can start uninitialized because the copy overwrites every element straight away. An
// empty span gives an empty array.
template <typename T> DynamicArray<T> CopyToArray(Span<const T> values) {
    DynamicArray<T> out;
    out.ResizeUninitialized(values.size());
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

// Only the first three lanes count. Two corners that differ just in the fourth lane are equal, so
// whatever is left in that lane cannot make two boxes differ.
bool SameXyz(const Simd<float, 4>& a, const Simd<float, 4>& b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

bool SameAabb(const Aabb& a, const Aabb& b) {
    return SameXyz(a.min, b.min) && SameXyz(a.max, b.max);
}

// Exact comparison without a tolerance, as in the other helpers here: a radius that went through a
// rounding step no longer matches, and a NaN makes a sphere unequal even to itself.
bool SameSphere(const Sphere& a, const Sphere& b) {
    return a.center == b.center && a.radius == b.radius;
}

bool SamePlane(const Plane& a, const Plane& b) {
    return a.normal == b.normal && a.distance == b.distance;
}

// Two empty optionals are equal, and an empty one never equals a filled one. The comparison
// function runs only when both hold a value, which is what allows the dereferences in the last
// line.
template <typename T, typename Equal>
bool SameOptional(const std::optional<T>& a, const std::optional<T>& b, Equal equal) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a.has_value() || equal(*a, *b);
}

// The initializer is positional, so its order has to follow the member order of SkinningData.
SkinningData MakeSkinningData(const SkinningDataView& view) {
    return {view.weightsPerNode, CopyToArray(view.indices), CopyToArray(view.weights)};
}

} // namespace

// Nothing is copied: the two spans look into the arrays of the argument, so passing a temporary
// would leave them dangling.
SkinningDataView MakeSkinningView(const SkinningData& skinning) {
    return {skinning.weightsPerNode, Span<const int32_t>(skinning.indices), Span<const float>(skinning.weights)};
}

// Eight spans of the same type are passed by position. Swapping two of them still compiles and
// silently exchanges material parameters, so a new or moved member has to be matched here and in
// the ModelData constructor that copies the other way.
PerElementSoftMaterialDataView MakePerElementSoftMaterialDataView(const PerElementSoftMaterialData& m) {
    return PerElementSoftMaterialDataView{m.type,
                                          m.psdStrategy,
                                          Span<const float>(m.youngsModulus),
                                          Span<const float>(m.poissonRatio),
                                          Span<const float>(m.anisoAlpha),
                                          Span<const float>(m.anisoLength),
                                          Span<const float>(m.anisoTheta),
                                          Span<const float>(m.anisoPhi),
                                          Span<const float>(m.arapStiffness),
                                          Span<const float>(m.shapeTargetTensor)};
}

MeshDataView MakeMeshDataView(const MeshData& mesh) {
    MeshDataView view;
    view.nodesPerElement = mesh.nodesPerElement;
    view.coordinates = Span<const float>(mesh.coordinates);
    view.connectivity = Span<const int32_t>(mesh.connectivity);
    // A mesh without skinning gives a view without skinning, not one with empty arrays, so readers
    // can still tell the two cases apart.
    if (mesh.skinning) {
        view.skinning = MakeSkinningView(*mesh.skinning);
    }
    return view;
}

MeshData MakeMeshData(const MeshDataView& view) {
    MeshData mesh;
    mesh.nodesPerElement = view.nodesPerElement;
    mesh.coordinates = CopyToArray(view.coordinates);
    mesh.connectivity = CopyToArray(view.connectivity);
    if (view.skinning) {
        mesh.skinning = MakeSkinningData(*view.skinning);
    }
    return mesh;
}

ModelDataView::ModelDataView(const ModelData& model) {
    if (model.mesh) {
        mesh = MakeMeshDataView(*model.mesh);
    }
    if (model.visualMesh) {
        visualMesh = MakeMeshDataView(*model.visualMesh);
    }
    if (model.blending) {
        // The list is created before the loop, so a model with a present but empty blending list
        // gives a view with a present but empty list.
        DynamicArray<BlendingDataView>& views = blending.emplace();
        views.reserve(model.blending->size());
        // The entry must be taken by reference. The string view and spans made from it point into
        // the model's own storage; with a copy they would point into a loop variable that dies
        // after each pass.
        for (const BlendingData& entry : *model.blending) {
            views.push_back({std::string_view(entry.sourceShape.data(), entry.sourceShape.size()),
                             Span<const int32_t>(entry.indices), Span<const float>(entry.weights)});
        }
    }
    if (model.constrainedNodes) {
        constrainedNodes = Span<const int32_t>(*model.constrainedNodes);
    }
    if (model.elementFrameAxes) {
        elementFrameAxes = Span<const float>(*model.elementFrameAxes);
    }
    // These three need no branch, because assigning an optional carries over its empty state as
    // well.
    box = model.box;
    plane = model.plane;
    sphere = model.sphere;
    if (model.sdf) {
        const GridSdfData& data = *model.sdf;
        // Scale, rotation and translation are optional in themselves and are passed on as they
        // are, so a grid without a placement does not turn into one with an identity placement.
        sdf = GridSdfDataView{data.dims,       Span<const float>(data.values),
                              data.bounds,     data.negativeValueBounds,
                              data.scale,      data.rotation,
                              data.translation};
    }
    if (model.material) {
        material = MakePerElementSoftMaterialDataView(*model.material);
    }
    experimentalDataDetected = model.experimentalDataDetected;
}

// Mirrors the view constructor member by member. A member added to ModelData has to be handled in
// both constructors and in operator==, or it gets lost on a round trip without any error.
ModelData::ModelData(const ModelDataView& view) {
    if (view.mesh) {
        mesh = MakeMeshData(*view.mesh);
    }
    if (view.visualMesh) {
        visualMesh = MakeMeshData(*view.visualMesh);
    }
    if (view.blending) {
        DynamicArray<BlendingData>& entries = blending.emplace();
        entries.reserve(view.blending->size());
        for (const BlendingDataView& entry : *view.blending) {
            entries.push_back({DynamicString(entry.sourceShape.data(), entry.sourceShape.size()),
                               CopyToArray(entry.indices), CopyToArray(entry.weights)});
        }
    }
    if (view.constrainedNodes) {
        constrainedNodes = CopyToArray(*view.constrainedNodes);
    }
    if (view.elementFrameAxes) {
        elementFrameAxes = CopyToArray(*view.elementFrameAxes);
    }
    box = view.box;
    plane = view.plane;
    sphere = view.sphere;
    if (view.sdf) {
        const GridSdfDataView& data = *view.sdf;
        GridSdfData& out = sdf.emplace();
        out.dims = data.dims;
        out.values = CopyToArray(data.values);
        out.bounds = data.bounds;
        out.negativeValueBounds = data.negativeValueBounds;
        out.scale = data.scale;
        out.rotation = data.rotation;
        out.translation = data.translation;
    }
    if (view.material) {
        const PerElementSoftMaterialDataView& m = *view.material;
        // Positional again, in the same order as in MakePerElementSoftMaterialDataView.
        material = PerElementSoftMaterialData{m.type,
                                              m.psdStrategy,
                                              CopyToArray(m.youngsModulus),
                                              CopyToArray(m.poissonRatio),
                                              CopyToArray(m.anisoAlpha),
                                              CopyToArray(m.anisoLength),
                                              CopyToArray(m.anisoTheta),
                                              CopyToArray(m.anisoPhi),
                                              CopyToArray(m.arapStiffness),
                                              CopyToArray(m.shapeTargetTensor)};
    }
    experimentalDataDetected = view.experimentalDataDetected;
}

// An absent placement part differs from an explicit identity: a grid without a scale is not equal
// to one with scale (1, 1, 1). TransformGridPlacement removes identity parts, which keeps its
// results in the absent form.
bool operator==(const GridSdfData& a, const GridSdfData& b) {
    return a.dims == b.dims && a.values == b.values && SameAabb(a.bounds, b.bounds) &&
           SameAabb(a.negativeValueBounds, b.negativeValueBounds) && a.scale == b.scale && a.rotation == b.rotation &&
           a.translation == b.translation;
}

// Plane and sphere go through SameOptional with their own comparison functions, while the other
// members use their own operator==. The experimental flag takes part, so two models with identical
// geometry can still be unequal.
bool operator==(const ModelData& a, const ModelData& b) {
    return a.mesh == b.mesh && a.visualMesh == b.visualMesh && a.blending == b.blending &&
           a.constrainedNodes == b.constrainedNodes && a.elementFrameAxes == b.elementFrameAxes && a.box == b.box &&
           SameOptional(a.plane, b.plane, SamePlane) && SameOptional(a.sphere, b.sphere, SameSphere) &&
           a.sdf == b.sdf && a.material == b.material && a.experimentalDataDetected == b.experimentalDataDetected;
}

namespace model_detail {

// The cast is unchecked, so the caller must pass the type info of an enumeration. The result
// points into the item list of that type info and is not the caller's to free.
const RIdidive::EnumItem* FindEnumItemLenient(const RIdidive::TypeInfo& enumType, std::string_view text) {
    const auto& enumeration = static_cast<const RIdidive::EnumTypeInfo&>(enumType);
    if (const RIdidive::EnumItem* item = enumeration.FindItemByName(text)) {
        return item;
    }
    // Reached only when the regular lookup fails, so a current name wins over a former one.
    // "activestableneohookean" matches no current name, passes NeoHookean because its former name
    // differs, and ends at ActiveNeoHookean. If two items shared a former name, the one declared
    // first would be returned.
    for (const RIdidive::EnumItem& item : enumeration._items) {
        const auto* aliases = RIdidive::FindAttribute<RIdidive::Attribute_PreviouslyKnownAs>(item._attributes);
        if (aliases == nullptr) {
            continue;
        }
        for (const std::string& alias : aliases->previousNames) {
            if (tarvo::EqualsCaseInsensitive(alias, text)) {
                return &item;
            }
        }
    }
    return nullptr;
}

} // namespace model_detail

} // namespace tarvo

// clang-format off
SR_BeginEnum(tarvo::SoftMaterialType)
    SR_EnumItem(NeoHookean)
    SR_Attribute(RIdidive::Attribute_PreviouslyKnownAs({"StableNeoHookean"}))
    SR_EnumItem(StVenantKirchhoff)
    SR_EnumItem(LinearElastic)
    SR_EnumItem(ActiveNeoHookean)
    SR_Attribute(RIdidive::Attribute_PreviouslyKnownAs({"ActiveStableNeoHookean"}))
    SR_EnumItem(ActiveShapeTargetingArap)
    SR_EnumItem(Arap)
SR_EndEnum()

SR_BeginEnum(tarvo::MaterialPsdStrategy)
    SR_EnumItem(MaterialDefault)
    SR_EnumItem(None)
    SR_EnumItem(Projection)
    SR_EnumItem(Fast)
    SR_EnumItem(AbsEigenProjection)
    SR_EnumItem(PerTermProjection)
SR_EndEnum()

SR_BeginStruct(tarvo::SkinningData)
    SR_Field(weightsPerNode)
    SR_Field(indices)
    SR_Field(weights)
SR_EndStruct()

SR_BeginStruct(tarvo::MeshData)
    SR_Field(nodesPerElement)
    SR_Field(coordinates)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(connectivity)
    SR_Field(skinning)
SR_EndStruct()

SR_BeginStruct(tarvo::BlendingData)
    SR_Field(sourceShape)
    SR_Field(indices)
    SR_Field(weights)
SR_EndStruct()

SR_BeginStruct(tarvo::Box)
    SR_Field(center)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(halfExtents)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(rotation)
SR_EndStruct()

SR_BeginStruct(tarvo::PerElementSoftMaterialData)
    SR_Field(type)
    SR_Field(psdStrategy)
    SR_Field(youngsModulus)
    SR_Attribute(RIdidive::Attribute_Units("Pa"))
    SR_Field(poissonRatio)
    SR_Field(anisoAlpha)
    SR_Attribute(RIdidive::Attribute_Units("Pa"))
    SR_Field(anisoLength)
    SR_Field(anisoTheta)
    SR_Attribute(RIdidive::Attribute_Units("rad"))
    SR_Field(anisoPhi)
    SR_Attribute(RIdidive::Attribute_Units("rad"))
    SR_Field(arapStiffness)
    SR_Attribute(RIdidive::Attribute_Units("Pa"))
    SR_Field(shapeTargetTensor)
SR_EndStruct()

SR_BeginStruct(tarvo::ModelData)
    SR_Field(mesh)
    SR_Field(visualMesh)
    SR_Field(blending)
    SR_Field(constrainedNodes)
    SR_Field(elementFrameAxes)
    SR_Field(box)
    SR_Field(plane)
    SR_Field(sphere)
    SR_Field(sdf)
    SR_Field(material)
    SR_Field(experimentalDataDetected)
    SR_Attribute(RIdidive::Attribute_DoNotSerialize())
SR_EndStruct()
// clang-format on
