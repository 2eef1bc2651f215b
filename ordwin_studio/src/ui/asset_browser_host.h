#pragma once

#include <string>

#include "tarvo_renderer/path.h"

struct ImFont;

namespace tarvo {
class Error;
}

namespace ordwin::studio {

class Asset;
class AssetBrowser;
class FileDialog;
class Importer;
struct AssetBrowserSettings;

// What the asset browser and the asset slot pickers use of the program that shows them: its fonts,
// its settings, its file dialog, its importers and its editor tabs. The studio implements it, so the
// browser reaches no more of the studio than this.
class IAssetBrowserHost {
public:
    virtual ~IAssetBrowserHost() = default;

    // Null when the program has no font of that name (the current font is used then).
    virtual ImFont* GetFont(const std::string& name) const = 0;
    virtual float GetContentScale() const = 0;
    // Whether a menu, popup or text field had the keyboard when this frame began: its keys are not
    // the browser's shortcuts.
    virtual bool IsKeyboardHeldByUi() const = 0;

    virtual AssetBrowserSettings& GetAssetBrowserSettings() = 0;
    // Writes the settings file; a failure is logged.
    virtual void SaveSettings() = 0;
    virtual FileDialog& GetFileDialog() = 0;
    // Opens the folder in the desktop's file manager; nothing where the program has none.
    virtual void OpenInFileManager(const std::string& folder) = 0;

    // The first importer that takes the path's extension, or null; starting one writes into the
    // browser's current folder.
    virtual Importer* FindImporterForPath(const tarvo::Path& path) const = 0;
    virtual void StartImport(Importer* importer, const tarvo::Path& source) = 0;
    // Renders one asset's thumbnail into a square PNG of the size.
    virtual void ExportThumbnail(Asset* asset, int size, const tarvo::Path& path, tarvo::Error& error) = 0;

    // Editor tabs: brings forward the asset's editor or opens one; the first tab editing the asset
    // (-1 for none); selecting a tab by index.
    virtual void OpenAssetInEditor(Asset* asset) = 0;
    virtual int FindEditorIndex(const Asset* asset) const = 0;
    virtual void SelectEditor(int index) = 0;
    // The workspace's browser (the slot pickers' "Show in the Asset Browser"); null before it is made.
    virtual AssetBrowser* GetAssetBrowser() const = 0;
};

} // namespace ordwin::studio
