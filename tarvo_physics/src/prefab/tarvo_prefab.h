#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_prefab_types.h"

// What the prefab loading shares with the instancing and the fuzz harness: the limits that keep an
// outside document from exhausting the process, the file load's tolerant reading of a text, and
// the load at a shape scale.
namespace tarvo::prefab {

// One load (and one instancing) follows references at most this deep and reaches at most this many
// nested documents; beyond either it fails with kNestingLimitMessage.
inline constexpr size_t kMaxNestingDepth = 64;
inline constexpr size_t kMaxNestedPrefabs = 65536;
inline constexpr const char* kNestingLimitMessage = "Prefab nesting exceeds 64 levels or 65536 nested prefabs.";

// Texts beyond either limit are refused before any document is built from them.
inline constexpr size_t kMaxPrefabTextBytes = size_t{64} << 20;
inline constexpr size_t kMaxPrefabArrayElements = size_t{1} << 20;

// A document's solver settings may ask for at most this many iterations of the non-linear
// solver, of each linear solve and of each line search; AddToScene refuses more before it creates
// anything.
inline constexpr int32_t kMaxDocumentNonLinearIterations = 1000;
inline constexpr int32_t kMaxDocumentLinearIterations = 10000;
inline constexpr int32_t kMaxDocumentLineSearchIterations = 100;
// And each actor's contact pass may keep at most this many colliders (ContactParams::
// maxContactPairs): a step's contact memory grows with the pairs its actors keep.
inline constexpr int32_t kMaxDocumentContactPairs = 256;

// Whether one more nested document at the given depth stays within the limits; logs the limit
// passed otherwise, naming `where`. `reached` counts the nested documents of the call.
bool WithinNestingLimits(size_t depth, size_t& reached, std::string_view where);

// Whether text stays within both limits; the first limit passed is logged on the Error channel,
// naming `source` (a file path, or a description of the text).
bool PrefabTextWithinLimits(std::string_view text, const char* source);

// The file load's reading of a text: a document when the text is within the limits and parses as
// JSON, with every key that could be read (unknown keys and values that cannot be read are counted
// in issues and leave their fields at the defaults). False when the text was refused (logged);
// when a number in it lies beyond the double range, numberOutOfRange (if given) receives
// "number out of range at key \"<key>\"".
bool ReadPrefabText(std::string_view text, const char* source, ScenePrefab& document, int& issues,
                    std::string* numberOutOfRange = nullptr);

// LoadFromFile with every shape scaled by scaleFactor (and placed accordingly): what adding a
// prefab file to a scene at a scale uses.
ScenePrefab LoadFromFileWithScale(std::string_view path, std::string_view rootPath, Context* context, Error& error,
                                  float scaleFactor);

namespace detail {

// What identifies one shape load within a document; its compact JSON text is the shape table's key.
struct TarvoShapeKey {
    DynamicString fullPath;
    NdArray<float, 3> shapeScale{};
    Quaternion shapeRotation;
    NdArray<float, 3> shapeTranslation{};
};

} // namespace detail
} // namespace tarvo::prefab

SR_DeclareTypeInfo(, tarvo::prefab::detail::TarvoShapeKey)
