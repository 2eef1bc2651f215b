/*
 * Reads OBJ files into one section per material and writes sections back as plain OBJ text.
 * Reading loads the whole file, screens its text for bad numbers and oversized faces, and only
 * then lets tinyobj parse the same bytes, with FolderMaterialReader supplying material libraries.
 * The parsed faces are walked twice through ForEachFace, first to count corners per material and
 * then to fill the sections, so both walks must see the same faces in the same order. Vertices are
 * not shared between triangles in the result. Writing keeps positions and triangles only.
 */
#include "tarvo_renderer/utils/obj_io.h"

#include <tiny_obj_loader.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <istream>
#include <map>
#include <streambuf>
#include <string>
#include <unordered_map>

#include "file_bytes.h"
#include "tarvo_core/geometry/model_utils_meshio.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/log.h"

namespace tarvo_renderer {

namespace {

// Reads bytes held in memory as a stream, without copying them.
class MemoryStreamBuffer : public std::streambuf {
public:
    // The stream reads straight from the vector, which must outlive this object and must not be
    // resized meanwhile. Reading past the last byte reports end of file, as no refill is defined.
    explicit MemoryStreamBuffer(std::vector<uint8_t>& bytes) {
        char* begin = reinterpret_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
};

// Opens material libraries in the OBJ file's folder. The library's own reader would split the
// folder at every ':' (its list separator), so a folder with one in its name would not be found.
class FolderMaterialReader : public tinyobj::MaterialReader {
public:
    // The folder must be empty or end with a slash, since file names are appended to it directly.
    explicit FolderMaterialReader(std::string folder) : _folder(std::move(folder)) {}

    bool operator()(const std::string& name, std::vector<tinyobj::material_t>* materials,
                    std::map<std::string, int>* materialMap, std::string* warning, std::string* error) override {
        std::vector<uint8_t> bytes;
        if (detail::ReadFileBytes((_folder + name).c_str(), bytes) != detail::FileBytesStatus::Ok) {
            // The parser's own wording, which the reader looks for in the warnings.
            *warning += "Material file [ " + name + " ] not found in a path : " + _folder + "\n";
            // Returning false does not stop the parse by itself; the geometry is still read,
            // without this library's materials.
            return false;
        }
        MemoryStreamBuffer buffer(bytes);
        std::istream stream(&buffer);
        tinyobj::LoadMtl(materialMap, materials, &stream, warning, error);
        return true;
    }

private:
    std::string _folder;
};

// Tests the last of the three values. With 9 values, index 2 ends at 8 and passes, while index 3
// would end at 11. Negative indices, which the parser uses for an absent entry, fail as well.
bool TripleInside(int index, size_t valueCount) {
    return index >= 0 && 3 * size_t(index) + 2 < valueCount;
}

// An id that names no material, such as -1, leaves the section's colour and roughness at their
// defaults.
MeshSection SectionForMaterial(int materialId, const std::vector<tinyobj::material_t>& materials, bool withNormals) {
    MeshSection section;
    section.hasNormals = withNormals;
    section.hasMaterial = materialId >= 0 && size_t(materialId) < materials.size();
    if (section.hasMaterial) {
        const tinyobj::material_t& material = materials[size_t(materialId)];
        section.baseColor = {static_cast<float>(material.diffuse[0]), static_cast<float>(material.diffuse[1]),
                             static_cast<float>(material.diffuse[2]), static_cast<float>(material.dissolve)};
        // Turns a specular exponent into a roughness: 0 gives 1, 6 gives sqrt(2 / 8) = 0.5, and
        // 198 gives 0.1.
        section.roughness = std::sqrt(2.0f / (static_cast<float>(material.shininess) + 2.0f));
        // Exponents between -2 and 0 come out above 1; -1 would give about 1.41.
        if (section.roughness > 1.0f) {
            section.roughness = 1.0f;
        }
    }
    return section;
}

// A face without an entry is treated like one without a material.
int MaterialOf(const tinyobj::mesh_t& mesh, size_t face) {
    return face < mesh.material_ids.size() ? mesh.material_ids[face] : -1;
}

// Calls fn(mesh, face, first corner of the face) for every face of every shape in order.
template <typename Fn> void ForEachFace(const std::vector<tinyobj::shape_t>& shapes, const Fn& fn) {
    for (const tinyobj::shape_t& shape : shapes) {
        const tinyobj::mesh_t& mesh = shape.mesh;
        size_t first = 0;
        for (size_t face = 0; face < mesh.num_face_vertices.size(); ++face) {
            const size_t corners = mesh.num_face_vertices[face];
            // The corner counts are summed to find each face's start, so after a face that
            // overruns the indices no later start can be relied on. Only this shape ends; the next
            // one is still visited.
            if (first + corners > mesh.indices.size()) {
                break;
            }
            fn(mesh, face, first);
            first += corners;
        }
    }
}

} // namespace

// A null path, or a file without usable faces, gives an empty result. Read, parse and number
// failures also log a warning.
std::vector<MeshSection> ReadObjFromFile(const char* path) {
    if (path == nullptr) {
        return {};
    }
    const std::string pathText(path);
    std::vector<uint8_t> bytes;
    if (detail::ReadFileBytes(path, bytes) != detail::FileBytesStatus::Ok) {
        TARVO_LOG_WARNING("ReadObjFromFile: failed to read '%s': %s", path, ("Cannot open file [" + pathText + "]").c_str());
        return {};
    }
    // The library would read "nan", "inf" or "abc" as 0, "0x1p200" as 0 (up to its "x"), and a
    // number beyond the float range as infinite.
    constexpr const char* kNonFinite = "OBJ mesh contains a non-finite coordinate.";
    constexpr const char* kNotANumber = "OBJ mesh holds a coordinate that is not a number.";
    size_t line = 0;
    std::string word;
    // Must run before the parser, because its output no longer tells a bad word from a genuine 0.
    switch (tarvo::model::FindObjTextProblem(
        tarvo::Span<const char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &line, &word)) {
    case tarvo::model::ObjTextProblem::OversizedFace:
        TARVO_LOG_WARNING("ReadObjFromFile: failed to read '%s': %s", path, "a face has more than 255 corners");
        return {};
    case tarvo::model::ObjTextProblem::NonFiniteCoordinate:
        TARVO_LOG_WARNING("ReadObjFromFile: failed to read '%s': %s (\"%s\", line %zu)", path, kNonFinite, word.c_str(),
                          line);
        return {};
    case tarvo::model::ObjTextProblem::NotANumber:
        TARVO_LOG_WARNING("ReadObjFromFile: failed to read '%s': %s (\"%s\", line %zu)", path, kNotANumber,
                          word.c_str(), line);
        return {};
    case tarvo::model::ObjTextProblem::None:
        break;
    }
    // Keeps the slash, as FolderMaterialReader needs it: "models/a.obj" gives "models/", and
    // "a.obj" gives an empty folder.
    const size_t slash = pathText.find_last_of('/');
    FolderMaterialReader materialReader(slash != std::string::npos ? pathText.substr(0, slash + 1) : std::string());
    MemoryStreamBuffer buffer(bytes);
    std::istream stream(&buffer);
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warning;
    std::string error;
    // The last two arguments ask for triangulated faces and for no default vertex colours.
    if (!tinyobj::LoadObj(&attrib, &shapes, &materials, &warning, &error, &stream, &materialReader, true, false)) {
        // The parser ends its text with a line break; the log line adds its own.
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) {
            error.pop_back();
        }
        TARVO_LOG_WARNING("ReadObjFromFile: failed to read '%s': %s", path, error.c_str());
        return {};
    }
    // Matches the text written by FolderMaterialReader, so the two must change together. Warnings
    // without this phrase are not logged.
    if (warning.find("Material file [") != std::string::npos) {
        TARVO_LOG_WARNING("ReadObjFromFile: '%s' names a material library that could not be loaded; its geometry will "
                          "use default colors. %s",
                          path, warning.c_str());
    }

    const std::vector<tinyobj::real_t>& vertices = attrib.vertices;
    const std::vector<tinyobj::real_t>& normals = attrib.normals;
    const bool normalsInFile = !normals.empty();
    // Corners per material first, so that every section is sized once and filled in place.
    std::unordered_map<int, size_t> cornersOfMaterial;
    // Remembers the map slot of the current run of faces, so that the map is searched only when
    // the material changes. Faces of materials 0, 0, 1, 0 need three searches. The pointer
    // survives later insertions, because an unordered_map does not move its elements.
    size_t* runCorners = nullptr;
    int runMaterial = 0;
    ForEachFace(shapes, [&](const tinyobj::mesh_t& mesh, size_t face, size_t) {
        const int materialId = MaterialOf(mesh, face);
        if (runCorners == nullptr || materialId != runMaterial) {
            runCorners = &cornersOfMaterial[materialId];
            runMaterial = materialId;
        }
        *runCorners += mesh.num_face_vertices[face];
    });
    std::vector<MeshSection> sections;
    std::vector<size_t> written;         // corners written per section
    std::vector<bool> allNormalsFound;   // per section
    std::unordered_map<int, size_t> sectionOfMaterial;
    // Faces of one material usually follow each other.
    int lastMaterial = 0;
    // SIZE_MAX marks that no section has been chosen yet; a material id could not serve, as even
    // -1 is a real key here.
    size_t lastSection = SIZE_MAX;
    bool dropped = false;
    ForEachFace(shapes, [&](const tinyobj::mesh_t& mesh, size_t face, size_t first) {
        const int materialId = MaterialOf(mesh, face);
        if (lastSection == SIZE_MAX || materialId != lastMaterial) {
            // The new section's index is its place at the end of the list, so sections follow the
            // order in which materials first appear.
            const auto [entry, created] = sectionOfMaterial.try_emplace(materialId, sections.size());
            if (created) {
                MeshSection& section = sections.emplace_back(SectionForMaterial(materialId, materials, normalsInFile));
                const size_t corners = cornersOfMaterial[materialId];
                // Room for every counted corner, including those of faces dropped later. The
                // values start at zero.
                section.positions.resize(3 * corners);
                section.normals.resize(normalsInFile ? 3 * corners : 0);
                section.indices.resize(corners);
                written.push_back(0);
                allNormalsFound.push_back(true);
            }
            lastMaterial = materialId;
            lastSection = entry->second;
        }
        // Triangulation leaves triangles only; a face naming a vertex that does not exist is
        // dropped whole.
        const size_t corners = mesh.num_face_vertices[face];
        // Starting from the corner count makes any face that is not a triangle fail without its
        // vertices being looked at.
        bool inside = corners == 3;
        for (size_t k = 0; k < corners && inside; ++k) {
            inside = TripleInside(mesh.indices[first + k].vertex_index, vertices.size());
        }
        if (!inside) {
            dropped = true;
            return;
        }
        // Fetched again for each face, since adding a section may move the others in memory.
        MeshSection& section = sections[lastSection];
        size_t& at = written[lastSection];
        // at refers to the stored count, so advancing it also records where the section's next
        // face goes.
        for (size_t k = 0; k < corners; ++k, ++at) {
            const tinyobj::index_t& corner = mesh.indices[first + k];
            const size_t v = 3 * size_t(corner.vertex_index);
            for (size_t axis = 0; axis < 3; ++axis) {
                section.positions[3 * at + axis] = static_cast<float>(vertices[v + axis]);
            }
            if (normalsInFile) {
                if (TripleInside(corner.normal_index, normals.size())) {
                    const size_t n = 3 * size_t(corner.normal_index);
                    for (size_t axis = 0; axis < 3; ++axis) {
                        section.normals[3 * at + axis] = static_cast<float>(normals[n + axis]);
                    }
                } else {
                    // The slot keeps its zeros for now; the flag later discards the normals of the
                    // whole section.
                    allNormalsFound[lastSection] = false;
                }
            }
            // Each corner has its own vertex, so the index is simply its place. Two triangles
            // sharing an edge give 6 vertices with indices 0 to 5.
            section.indices[at] = static_cast<int>(at);
        }
    });
    // Dropped faces leave room at the ends.
    for (size_t i = 0; i < sections.size(); ++i) {
        sections[i].positions.resize(3 * written[i]);
        sections[i].normals.resize(normalsInFile ? 3 * written[i] : 0);
        sections[i].indices.resize(written[i]);
    }
    if (dropped) {
        TARVO_LOG_WARNING("ReadObjFromFile: '%s' has faces whose vertex indices lie outside its vertices; they were "
                          "dropped.",
                          path);
    }
    // One corner without its normal drops all normals of its section.
    for (size_t i = 0; i < sections.size(); ++i) {
        if (!allNormalsFound[i]) {
            sections[i].normals.clear();
            sections[i].hasNormals = false;
        }
    }
    // Removes materials whose faces were all dropped. This has to follow the loops above, because
    // erasing shifts the sections against written and allNormalsFound.
    std::erase_if(sections, [](const MeshSection& s) { return s.positions.empty() || s.indices.empty(); });
    // Looks at the final floats of kept faces; a single non-finite one refuses the whole file.
    if (!AllPositionsFinite(sections)) {
        TARVO_LOG_WARNING("ReadObjFromFile: failed to read '%s': %s", path, kNonFinite);
        return {};
    }
    return sections;
}

// Returns false for a null path, otherwise the result of replacing the file. Normals and materials
// are not written, and an empty list still produces a file with the header line.
bool WriteObjToFile(const char* path, const std::vector<MeshSection>& sections) {
    if (path == nullptr) {
        return false;
    }
    std::string text = "# Exported by Ordwin\n";
    // Ample for both helpers: a 64-bit integer takes at most 20 characters, and a float with 6
    // digits takes fewer.
    char scratch[64];
    // The result does not depend on the locale, so the decimal separator stays a point. 1234567 is
    // written as 1.23457e+06, so larger coordinates lose digits.
    const auto appendFloat = [&](float value) {
        // As a standard output stream writes a float by default: %g with 6 significant digits.
        const std::to_chars_result end =
            std::to_chars(scratch, scratch + sizeof scratch, value, std::chars_format::general, 6);
        text.append(scratch, end.ptr);
    };
    const auto appendInteger = [&](int64_t value) {
        const std::to_chars_result end = std::to_chars(scratch, scratch + sizeof scratch, value);
        text.append(scratch, end.ptr);
    };
    // OBJ numbers vertices from 1 through the whole file. With 3 vertices in the first section,
    // base is 4 for the second, whose index 0 is written as 4.
    int64_t base = 1;
    for (const MeshSection& section : sections) {
        const size_t vertices = section.positions.size() / 3;
        for (size_t v = 0; v < vertices; ++v) {
            text += "v ";
            appendFloat(section.positions[3 * v]);
            text += ' ';
            appendFloat(section.positions[3 * v + 1]);
            text += ' ';
            appendFloat(section.positions[3 * v + 2]);
            text += '\n';
        }
        // One or two indices left over at the end form no triangle and are not written.
        for (size_t t = 0; t + 2 < section.indices.size(); t += 3) {
            text += "f ";
            appendInteger(base + section.indices[t]);
            text += ' ';
            appendInteger(base + section.indices[t + 1]);
            text += ' ';
            appendInteger(base + section.indices[t + 2]);
            text += '\n';
        }
        // Advances for sections without triangles too, because their vertex lines were written and
        // count in the numbering.
        base += static_cast<int64_t>(vertices);
    }
    return tarvo::ReplaceFileContents(path, text);
}

} // namespace tarvo_renderer
