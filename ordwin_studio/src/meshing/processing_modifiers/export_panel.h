#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meshing/processing_modifiers/processing_modifier.h"

// The panel pieces the two export methods share: the "Auto" switch, the warning that another export
// writes the same file, and "Browse" through the studio's save dialog.

namespace ordwin::studio {

// "Auto" and, on the same line, the switch; when it flips the method re-derives its path from the
// stack's source. The caller draws the path field on the same line next.
void ShowAutoPathSwitch(const char* label, bool& autoPath, const char* tooltip, MeshProcessingMethod& method,
                        MethodPanelContext& ctx);

// The saved properties without the path key while Auto is on: the path follows the source model.
void DropAutoPath(picojson::value& properties, bool autoPath, const char* key);

// The warning of an output path that another enabled export also writes, when the panel says so.
void ShowOutputPathConflict(const MethodPanelContext& ctx);

// The studio's save dialog for an export path. It answers in a later frame, when the method may be
// gone: its callback holds only the shared answer, which the method's next panel draw takes.
class ExportPathBrowser {
public:
    // Opens the dialog at the start path (its folders are made first; a failure is only a warning).
    // Nothing without the studio.
    void Open(IAssetBrowserHost* studio, std::string title, std::vector<std::string> patterns, std::string description,
              const std::string& startPath);
    // The file chosen since the last call, if any (a cancelled dialog chooses none).
    std::optional<std::string> TakeAnswer();

private:
    std::shared_ptr<std::optional<std::string>> _answer = std::make_shared<std::optional<std::string>>();
};

} // namespace ordwin::studio
