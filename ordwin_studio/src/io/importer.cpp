/*
 * Runs the life of an import: StartImport stores the paths and reads the source, ShowModalWindow
 * draws the options each frame, and BeginImport collects the tasks from the concrete importer and
 * queues them. CompleteImport runs once the batch is done and publishes the result to the studio.
 * The virtual methods supply what differs between formats, while the order of the steps is fixed
 * here.
 */
#include "io/importer.h"

#include <imgui.h>

#include <cfloat>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "assets/asset_manager.h"
#include "ui/asset_browser.h"

namespace ordwin::studio {

void Importer::StartImport(const tarvo::Path& source, const tarvo::Path& output) {
    sourcePath = source;
    outputFolder = output;
    // Open comes after both members are set, because an override may replace outputFolder with a
    // folder of its own; assigning it afterwards would undo that.
    Open(source, output);
    openRequested = true;
}

void CompleteImport(OrdwinStudio* studio, const std::function<bool(tarvo::Path&)>& finish,
                    const tarvo::Path& outputFolder, const std::vector<std::string>& outputFolders) {
    tarvo::Path assetPath;
    // An empty finishing function counts as a failure: no folders are made and no asset is loaded,
    // but the browser still rescans.
    const bool finished = finish ? finish(assetPath) : false;
    if (finished && !outputFolder.IsEmpty()) {
        for (const std::string& folder : outputFolders) {
            std::error_code ignored;
            std::filesystem::create_directories((outputFolder / folder).AsFilesystemPath(), ignored);
        }
    }
    AssetBrowser* browser = studio != nullptr ? studio->GetAssetBrowser() : nullptr;
    // Whatever the tasks wrote shows without a manual refresh.
    if (browser != nullptr) {
        browser->RequestRescan();
    }
    if (finished && !assetPath.IsEmpty() && studio != nullptr && studio->GetAssetManager() != nullptr) {
        // Written beside its source, the new asset may lie outside the workspace: its folder joins
        // it, as a file opened does.
        studio->ShowInWorkspace(studio->GetAssetManager()->LoadAsset(assetPath));
    }
}

bool Importer::BeginImport() {
    std::vector<AsyncTask> tasks;
    std::function<bool(tarvo::Path&)> finish;
    if (!OnFinishImport(tasks, finish)) {
        return false;
    }
    OrdwinStudio* app = studio;
    std::vector<std::string> folders = GetOutputFolders();
    // Output folder and role folders are captured by value, so a later StartImport cannot change
    // them. The batch's result is ignored: the finishing step itself decides whether the import
    // succeeded.
    auto completion = [app, finish, output = outputFolder, folders](bool) {
        CompleteImport(app, finish, output, folders);
    };
    if (app != nullptr) {
        app->BeginAsyncTasks(GetName(), std::move(tasks), std::move(completion), false, GetTaskLanes());
    } else if (tasks.empty()) {
        completion(true);
    }
    return true;
}

bool Importer::ShowModalWindow() {
    const std::string& name = GetName();
    if (openRequested) {
        // The popup is opened here and not in StartImport, since ImGui needs OpenPopup and
        // BeginPopupModal in the same ID scope.
        ImGui::OpenPopup(name.c_str());
        openRequested = false;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    const auto [w, h] = GetWindowSize();
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
    // Two positive sizes fix the window. With one, minimum and maximum are equal on that axis:
    // (500, 0) gives a width of 500 and a height that follows the content.
    if (w > 0.0f && h > 0.0f) {
        ImGui::SetNextWindowSize(ImVec2(w, h), ImGuiCond_Always);
    } else {
        if (w > 0.0f) {
            ImGui::SetNextWindowSizeConstraints(ImVec2(w, 0.0f), ImVec2(w, FLT_MAX));
        } else if (h > 0.0f) {
            ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, h), ImVec2(FLT_MAX, h));
        }
        flags |= ImGuiWindowFlags_AlwaysAutoResize;
    }
    ImGui::PushStyleColor(ImGuiCol_PopupBg, ImGui::GetStyleColorVec4(ImGuiCol_WindowBg));
    const bool open = ImGui::BeginPopupModal(name.c_str(), nullptr, flags);
    ImGui::PopStyleColor();
    if (!open) {
        // ImGui wants EndPopup only after a successful begin, so this path must leave without it.
        return false;
    }
    ImGui::TextUnformatted(sourcePath.GetFilename().c_str());
    ImGui::Separator();
    ImGui::Spacing();
    if (h > 0.0f) {
        const ImGuiStyle& style = ImGui::GetStyle();
        ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
        // The negative height leaves that much room at the bottom, so long options scroll while
        // the buttons stay in view.
        ImGui::BeginChild("##ImporterBody",
                          ImVec2(0.0f, -(ImGui::GetFrameHeightWithSpacing() + 2.0f * style.ItemSpacing.y)));
        ShowOptions();
        ImGui::EndChild();
        ImGui::PopStyleColor();
    } else {
        ShowOptions();
    }
    ImGui::Spacing();
    ImGui::Separator();
    bool stillOpen = true;
    ImGui::BeginDisabled(!CanImport());
    if (ImGui::Button("Import", ImVec2(120.0f, 0.0f))) {
        if (BeginImport()) {
            ImGui::CloseCurrentPopup();
            stillOpen = false;
        }
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button("Cancel", ImVec2(120.0f, 0.0f))) {
        OnCancel();
        ImGui::CloseCurrentPopup();
        stillOpen = false;
    }
    ImGui::EndPopup();
    return stillOpen;
}

} // namespace ordwin::studio
