/*
 * Shared path check and asset slot for the source methods: the slot edits a method's path, and the
 * check guards the read.
 */
#include "meshing/processing_modifiers/model_source.h"

#include "ui/asset_tiles.h"

namespace ordwin::studio {

bool SourcePathUsable(const std::string& path, const char* missingMessage, tarvo::Error& error) {
    // An earlier failure keeps its own message.
    if (!error.IsOK()) {
        return false;
    }
    if (path.empty()) {
        TARVO_SET_ERROR(error, missingMessage);
        return false;
    }
    return true;
}

void ShowSourceAssetSlot(const char* label, tarvo::DynamicString& path, AssetKind kind, const char* tooltip,
                         MethodPanelContext& ctx) {
    if (ctx.studio == nullptr || ctx.assetManager == nullptr) {
        return;
    }
    std::string text(path.c_str());
    // The picker edits a copy, which is written back only when it returns true.
    if (ShowAssetSlotPicker(label, &text, ctx.assetManager, ctx.studio, kind, true, true)) {
        path.assign(text.begin(), text.end());
    }
    ShowMethodTooltip(ctx, tooltip);
}

} // namespace ordwin::studio
