#pragma once

#include <cstdint>
#include <string>

#include "tarvo_renderer/export.h"
#include "tarvo_renderer/path.h"

namespace filament {
class Engine;
}

namespace tarvo_renderer {

enum class ResourceType : int32_t {
    RenderModel = 0,
    IBL = 1,
};

// Something the resource manager loaded from a path and owns: a render model or an image-based
// light. The path is the one the resource was requested with (a folder, not the file found in it).
class TARVO_RENDERER_API Resource {
public:
    Resource(filament::Engine* engine, std::string name, tarvo::Path path, ResourceType type);
    virtual ~Resource();
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;

    filament::Engine* GetEngine() const { return _engine; }
    const std::string& GetName() const { return _name; }
    const tarvo::Path& GetPath() const { return _path; }
    ResourceType GetType() const { return _type; }

    // The display name for a path: its stem, less a trailing ".tarvo" (any letter case), so that
    // "robot.tarvo.h5" and "robot.tarvo.json" are both "robot" while "a.b.h5" stays "a.b".
    static std::string GetNameFromPath(const tarvo::Path& path);

private:
    friend class ResourceManager; // renames keep the object and change its path and name

    filament::Engine* _engine = nullptr;
    std::string _name;
    tarvo::Path _path;
    ResourceType _type;
};

} // namespace tarvo_renderer
