// The studio's side of importers: finding the importer of a file, starting it, its menu entries
// and its modal window.

#include <imgui.h>

#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "io/importer.h"
#include "tarvo_core/utils/log.h"
#include "ui/asset_browser.h"

namespace ordwin::studio {

// Gives the first importer, in list order, that names the path's extension, or null when none
// does. Just the path's side is lowered, so an importer has to list its extensions in lower case:
// "part.STL" matches ".stl", but a listed ".STL" would match nothing.
Importer* OrdwinStudio::FindImporterForPath(const tarvo::Path& path) const {
    std::string extension = path.GetExtension();
    // The character goes through unsigned char because std::tolower is undefined for negative
    // values, which bytes outside ASCII can have.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::unique_ptr<Importer>& importer : _importers) {
        const std::vector<std::string>& extensions = importer->GetExtensions();
        if (std::find(extensions.begin(), extensions.end(), extension) != extensions.end()) {
            return importer.get();
        }
    }
    return nullptr;
}

// Enables the menu entries; StartImport tests the folder and the batch again, since both may have
// changed by the time a file is chosen.
bool OrdwinStudio::CanStartImport() const {
    return _assetBrowser != nullptr && !_assetBrowser->GetCurrentFolder().IsEmpty() && !IsTaskBatchRunning();
}

// A refused import logs its reason and changes nothing, except that a null importer is ignored
// silently.
void OrdwinStudio::StartImport(Importer* importer, const tarvo::Path& source) {
    if (importer == nullptr) {
        return;
    }
    // The import writes into the folder the user has open.
    const tarvo::Path outputFolder = _assetBrowser != nullptr ? _assetBrowser->GetCurrentFolder() : tarvo::Path();
    if (outputFolder.IsEmpty()) {
        TARVO_LOG_WARNING("Cannot import without an active asset browser directory: %s", source.ToString().c_str());
        return;
    }
    if (_activeImporter != nullptr) {
        TARVO_LOG_WARNING("An import is already in progress; ignoring: %s", source.ToString().c_str());
        return;
    }
    if (IsTaskBatchRunning()) {
        TARVO_LOG_WARNING("A background import is still running; ignoring: %s", source.ToString().c_str());
        return;
    }
    // The pointer is borrowed from _importers and marks the import as running until
    // ShowActiveImporter clears it.
    _activeImporter = importer;
    importer->StartImport(source, outputFolder);
}

void OrdwinStudio::ShowImportMenu() {
    const bool open = ImGui::BeginMenu("Import", !_importers.empty() && CanStartImport());
    // Asked right after BeginMenu, because IsItemHovered refers to the last item, and before the
    // early return, because a disabled menu reports itself closed.
    if (_assetBrowser != nullptr && _assetBrowser->GetCurrentFolder().IsEmpty() &&
        ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("Open a folder or workspace to import files.");
    }
    if (!open) {
        return;
    }
    for (const std::unique_ptr<Importer>& importer : _importers) {
        const std::string label = importer->GetName() + "...";
        if (ImGui::MenuItem(label.c_str(), nullptr, false, CanStartImport() && _activeImporter == nullptr)) {
            std::vector<std::string> patterns;
            for (const std::string& extension : importer->GetExtensions()) {
                patterns.push_back("*" + extension);
            }
            // The callback may outlive this loop, so it captures the importer's address instead of
            // the loop's reference.
            Importer* chosen = importer.get();
            _fileDialog.OpenFile("Import " + importer->GetName(), patterns, importer->GetName() + " Files", false,
                                 tarvo::Path(), [this, chosen](const tarvo::Path& path) {
                                     if (!path.IsEmpty()) {
                                         StartImport(chosen, path);
                                     }
                                 });
        }
    }
    ImGui::EndMenu();
}

void OrdwinStudio::ShowActiveImporter() {
    // ShowModalWindow answers false once the importer is done, which lets the next import start.
    if (_activeImporter != nullptr && !_activeImporter->ShowModalWindow()) {
        _activeImporter = nullptr;
    }
}

} // namespace ordwin::studio
