/*
 * Runs a modal file, folder or save dialog across frames, since the caller cannot wait for an
 * answer. Opening stores the mode and then arms the dialog; each later frame draws the listing and
 * turns clicks and typed text into changes of the same few fields: folder shown, file name, path
 * text. Button, double click and Return lead through accepting to one finishing step, which
 * disarms the dialog before it calls the callback; cancelling takes that step with an empty path.
 * Typed paths are checked against the disk each time they are needed, so nothing about their
 * existence is remembered.
 */
#include "app/file_dialog.h"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "tarvo_core/utils/log.h"
#include "ui/batch_rename.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace {

std::string Lowercase(std::string text) {
    // std::tolower is undefined for negative values, so the lambda takes each byte as unsigned
    // char. Bytes are changed one at a time, never as multi-byte characters.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// Shared end of both Open calls, which set the mode before it. A default path that is no folder is
// split: "/data/arm.urdf" shows "/data" with "arm.urdf" as the name, whether or not that file
// exists yet.
void FileDialog::Arm(std::string title, const tarvo::Path& defaultPath, Callback callback) {
    _title = std::move(title);
    _callback = std::move(callback);
    _armed = true;
    // The popup is opened by the next Show, not here: ImGui wants OpenPopup and BeginPopupModal
    // called under the same ID stack, and Arm may run from anywhere in the frame.
    _openRequested = true;
    _fileName.clear();
    std::error_code error;
    tarvo::Path start = defaultPath;
    // startFolder is asked only when the caller gave no path. An answer that is no folder is
    // emptied again, so it falls to the working folder below instead of being split into parent
    // and file name.
    if (start.IsEmpty() && startFolder) {
        start = startFolder();
        if (!start.IsEmpty() && !std::filesystem::is_directory(start.AsFilesystemPath(), error)) {
            start = tarvo::Path();
        }
    }
    if (start.IsEmpty()) {
        _folder = tarvo::Path(std::filesystem::current_path(error));
    } else if (std::filesystem::is_directory(start.AsFilesystemPath(), error)) {
        _folder = start;
    } else {
        _folder = start.GetParentPath();
        _fileName = start.GetFilename();
    }
    _highlightedFolder.clear();
    _folderText = _folder.ToString();
    _namingNewFolder = false;
}

void FileDialog::OpenFile(std::string title, std::vector<std::string> patterns, std::string description, bool save,
                          const tarvo::Path& defaultPath, Callback callback) {
    _patterns = std::move(patterns);
    _description = std::move(description);
    _save = save;
    _folderMode = false;
    _acceptsNewFolder = false;
    Arm(std::move(title), defaultPath, std::move(callback));
}

void FileDialog::OpenFolder(std::string title, const tarvo::Path& defaultPath, Callback callback,
                            bool acceptsNewFolder) {
    _patterns.clear();
    _description.clear();
    _save = false;
    _folderMode = true;
    _acceptsNewFolder = acceptsNewFolder;
    Arm(std::move(title), defaultPath, std::move(callback));
}

bool FileDialog::MatchesPatterns(const std::string& fileName) const {
    if (_patterns.empty()) {
        return true;
    }
    const std::string name = Lowercase(fileName);
    return std::any_of(_patterns.begin(), _patterns.end(), [&](const std::string& pattern) {
        // "*.urdf" leaves ".urdf", so "Arm.URDF" passes: both sides are lower case and the last 5
        // of its 8 characters agree. A lone "*" leaves an empty tail, which passes every name. The
        // size test keeps the subtraction from wrapping around on names shorter than the tail.
        const std::string tail = Lowercase(pattern.starts_with("*") ? pattern.substr(1) : pattern);
        return tail.empty() || (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0);
    });
}

// Drops what belonged to the folder left behind: the highlight, the path text and a pending new
// folder name. The file name stays, so a name typed for saving survives a change of folder.
void FileDialog::NavigateTo(const tarvo::Path& folder) {
    _folder = folder;
    _namingNewFolder = false;
    _highlightedFolder.clear();
    _folderText = _folder.ToString();
}

void FileDialog::HighlightFolder(const std::string& name) {
    _highlightedFolder = name;
    // The full path goes into the field, so accepting the highlighted folder and accepting a typed
    // one are the same case.
    _folderText = (_folder / name).ToString();
}

void FileDialog::Finish(const tarvo::Path& answer) {
    _armed = false;
    // The callback is moved out and the dialog disarmed before the call, so a callback that opens
    // the dialog again keeps the state it sets; clearing afterwards would wipe its new callback.
    Callback callback = std::move(_callback);
    _callback = {};
    if (callback) {
        callback(answer);
    }
    // An empty answer means cancelled, and opening a file writes nothing, so neither runs
    // afterSave.
    if (!answer.IsEmpty() && (_save || _folderMode) && afterSave) {
        afterSave();
    }
}

tarvo::Path FileDialog::TypedFolder() const {
    if (_folderText.empty()) {
        return tarvo::Path();
    }
    const std::filesystem::path typed(_folderText);
    // With "/data" shown, "robots" means "/data/robots", while "/tmp" stands as typed. A path that
    // is missing, a file or unreadable gives the empty path.
    const tarvo::Path folder = typed.is_absolute() ? tarvo::Path(typed) : _folder / _folderText;
    std::error_code error;
    return std::filesystem::is_directory(folder.AsFilesystemPath(), error) ? folder : tarvo::Path();
}

tarvo::Path FileDialog::TypedNewFolder() const {
    if (!_acceptsNewFolder || _folderText.empty()) {
        return tarvo::Path();
    }
    const std::filesystem::path typed(_folderText);
    // Normalizing resolves "." and ".." by text alone, so the walk up the parents below meets real
    // names: "/data/x/../new" becomes "/data/new".
    const std::filesystem::path path =
        (typed.is_absolute() ? typed : _folder.AsFilesystemPath() / typed).lexically_normal();
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        return tarvo::Path();
    }
    // The nearest part that exists must be a folder: "a/file.txt/b" can never be made.
    for (std::filesystem::path above = path.parent_path(); !above.empty(); above = above.parent_path()) {
        if (std::filesystem::exists(above, error)) {
            return std::filesystem::is_directory(above, error) ? tarvo::Path(path) : tarvo::Path();
        }
        // The root is its own parent, so without this test the loop would never end there. A
        // relative path ends at the empty path instead.
        if (above == above.parent_path()) {
            break;
        }
    }
    return tarvo::Path();
}

void FileDialog::StartNewFolder() {
    _namingNewFolder = true;
    _focusNewFolderName = true;
    _newFolderName = MakeUniqueFileName("New Folder", _folder, "");
}

std::string FileDialog::NewFolderNameProblem(const std::string& name) const {
    // A slash is refused because the name stands for one level, and create_directory makes no
    // missing parents.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return "Not a folder name";
    }
    std::error_code error;
    if (std::filesystem::exists((_folder / name).AsFilesystemPath(), error)) {
        return "Already exists";
    }
    return "";
}

bool FileDialog::MakeNewFolder() {
    const tarvo::Path path = _folder / _newFolderName;
    std::string problem = NewFolderNameProblem(_newFolderName);
    std::error_code error;
    if (problem.empty() && !std::filesystem::create_directory(path.AsFilesystemPath(), error)) {
        // create_directory returns false without an error when the folder is already there, which
        // can happen if another program makes it after the check above; the message then needs its
        // own text.
        problem = error ? error.message() : "it exists";
    }
    if (!problem.empty()) {
        TARVO_LOG_ERROR("Could not make the folder %s: %s", path.ToString().c_str(), problem.c_str());
        return false;
    }
    _namingNewFolder = false;
    if (_folderMode) {
        HighlightFolder(_newFolderName);
    }
    return true;
}

bool FileDialog::ShowNewFolderName() {
    if (!_namingNewFolder) {
        return false;
    }
    // Taken once, before the field can change the name, so the push and pop of the red colour test
    // the same value and stay balanced. MakeNewFolder checks again the name as edited this frame.
    const std::string problem = NewFolderNameProblem(_newFolderName);
    if (_focusNewFolderName) {
        ImGui::SetKeyboardFocusHere();
        _focusNewFolderName = false;
    }
    if (!problem.empty()) {
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0.5f, 0.0f, 0.0f, 1.0f));
    }
    // Half the width, so that the label and the reason fit beside it.
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x * 0.5f);
    const bool entered = InputText("New folder name", &_newFolderName,
                                   ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    if (!problem.empty()) {
        ImGui::PopStyleColor();
        ImGui::SameLine();
        ImGui::TextColored(ImVec4(0.91f, 0.22f, 0.32f, 1.0f), "%s", problem.c_str());
    }
    if (entered) {
        // An unusable name keeps the question open, the field focused; the row says why.
        _focusNewFolderName = !problem.empty() || !MakeNewFolder();
        return true;
    }
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        CancelNewFolder();
        return true;
    }
    return false;
}

void FileDialog::Accept() {
    if (_folderMode) {
        // An existing folder wins; the new folder is tried only after it. When neither is named,
        // nothing happens and the dialog stays open.
        if (const tarvo::Path folder = TypedFolder(); !folder.IsEmpty()) {
            Finish(folder);
        } else if (const tarvo::Path newFolder = TypedNewFolder(); !newFolder.IsEmpty()) {
            Finish(newFolder);
        }
    } else if (!_fileName.empty()) {
        const std::filesystem::path typed(_fileName);
        Finish(typed.is_absolute() ? tarvo::Path(typed) : _folder / _fileName);
    }
}

// Typing "robots" or ".." and pressing Return in a file mode moves there and empties the field,
// ready for a file name. The Open or Save button calls Accept directly and skips this step.
void FileDialog::Submit() {
    if (!_folderMode && !_fileName.empty()) {
        const std::filesystem::path typed(_fileName);
        const tarvo::Path named = typed.is_absolute() ? tarvo::Path(typed) : _folder / _fileName;
        std::error_code error;
        if (std::filesystem::is_directory(named.AsFilesystemPath(), error)) {
            NavigateTo(named);
            _fileName.clear();
            return;
        }
    }
    Accept();
}

void FileDialog::Cancel() {
    Finish(tarvo::Path());
}

std::string TextKeepingItsEnd(const std::string& text, float width) {
    if (ImGui::CalcTextSize(text.c_str()).x <= width) {
        return text;
    }
    // Drop whole characters from the front (never inside a UTF-8 sequence) until "..." and the rest fit.
    for (size_t start = 1; start < text.size(); ++start) {
        // UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9) the second byte gives
        // 0x80 under the mask, so no cut is made before it.
        if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            continue;
        }
        const std::string candidate = "..." + text.substr(start);
        // Cuts are tried from the shortest to the longest, so the first that fits keeps the most
        // text.
        if (ImGui::CalcTextSize(candidate.c_str()).x <= width) {
            return candidate;
        }
    }
    return "...";
}

void FileDialog::Show() {
    if (!_armed) {
        return;
    }
    if (_openRequested) {
        ImGui::OpenPopup(_title.c_str());
        _openRequested = false;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(640.0f, 440.0f), ImGuiCond_Appearing);
    if (!ImGui::BeginPopupModal(_title.c_str(), nullptr, ImGuiWindowFlags_NoSavedSettings)) {
        // Closed by the library (Escape): the same as Cancel.
        Cancel();
        return;
    }
    // "Up" comes first so that a long path cannot push it out of view; the path keeps its end,
    // the folder one is in, and shows whole in its tooltip.
    const bool up = ImGui::SmallButton("Up");
    ImGui::SameLine();
    if (ImGui::SmallButton("New Folder")) {
        StartNewFolder();
    }
    ImGui::SameLine();
    const std::string folderText = _folder.ToString();
    const std::string shown = TextKeepingItsEnd(folderText, ImGui::GetContentRegionAvail().x);
    ImGui::TextUnformatted(shown.c_str());
    if (shown != folderText && ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", folderText.c_str());
    }
    if (up && !_folder.IsEmpty()) {
        NavigateTo(_folder.GetParentPath());
    }
    // Enter or Escape on the new folder's name answers the name, not the dialog.
    const bool nameAnswered = ShowNewFolderName();

    // Folders first, then the files that pass the patterns, each sorted by name.
    std::vector<std::pair<std::string, bool>> entries;
    std::error_code error;
    // The folder is read anew each frame, so changes on disk show without a refresh. One that
    // cannot be read sets the error and lists nothing.
    std::filesystem::directory_iterator it(_folder.AsFilesystemPath(), error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        // Kept apart from the loop's error, so an entry whose type cannot be read does not end the
        // listing.
        std::error_code typeError;
        const bool isFolder = it->is_directory(typeError);
        const std::string name = it->path().filename().string();
        if (isFolder || (!_folderMode && MatchesPatterns(name))) {
            entries.emplace_back(name, isFolder);
        }
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        // The folder flag decides first: "src" as a folder comes before the file "arm.urdf". Names
        // compare by byte, capitals before small letters.
        return a.second != b.second ? a.second : a.first < b.first;
    });

    // Room for the name field and the button row; the negative child height leaves this much free
    // below the list.
    const float footer = ImGui::GetFrameHeightWithSpacing() * 2.0f + ImGui::GetStyle().ItemSpacing.y;
    tarvo::Path enter;
    if (ImGui::BeginChild("##entries", ImVec2(0.0f, -footer), true)) {
        for (const auto& [name, isFolder] : entries) {
            const std::string label = (isFolder ? "[" + name + "]" : name);
            const bool highlighted = isFolder ? _folderMode && name == _highlightedFolder : name == _fileName;
            if (ImGui::Selectable(label.c_str(), highlighted, ImGuiSelectableFlags_AllowDoubleClick)) {
                if (isFolder) {
                    if (ImGui::IsMouseDoubleClicked(0)) {
                        // Only noted here and followed after the loop: the remaining entries were
                        // read from the present folder and must still be joined to it.
                        enter = _folder / name;
                    } else if (_folderMode) {
                        HighlightFolder(name);
                    }
                } else {
                    _fileName = name;
                    if (ImGui::IsMouseDoubleClicked(0)) {
                        Accept();
                    }
                }
            }
        }
    }
    ImGui::EndChild();
    if (!enter.IsEmpty()) {
        NavigateTo(enter);
    }
    bool canAccept = !_fileName.empty();
    // Return in the path field, or with nothing being edited, answers as the button does.
    bool submitted = false;
    if (_folderMode) {
        submitted = InputText("Folder", &_folderText, ImGuiInputTextFlags_EnterReturnsTrue);
        canAccept = !TypedFolder().IsEmpty();
        if (!canAccept && !TypedNewFolder().IsEmpty()) {
            canAccept = true;
            ImGui::SameLine();
            ImGui::TextDisabled("New folder");
        } else if (!canAccept) {
            ImGui::SameLine();
            ImGui::TextColored(ImVec4(0.91f, 0.22f, 0.32f, 1.0f), "Not a folder");
        }
    } else {
        submitted = InputText("File name", &_fileName, ImGuiInputTextFlags_EnterReturnsTrue);
        if (!_description.empty()) {
            ImGui::SameLine();
            ImGui::TextDisabled("%s", _description.c_str());
        }
    }
    // Return that answered the new folder's name may leave no item active in the same frame, so
    // nameAnswered keeps that one key press from also answering the dialog.
    submitted = submitted || (!nameAnswered && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) &&
                              !ImGui::IsAnyItemActive() &&
                              (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                               ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false)));
    // Disabling covers the button only. Return still reaches Submit, where Accept makes its own
    // checks.
    ImGui::BeginDisabled(!canAccept);
    if (ImGui::Button(_folderMode ? "Select Folder" : (_save ? "Save" : "Open"), ImVec2(120.0f, 0.0f))) {
        Accept();
    } else if (submitted) {
        Submit();
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button("Cancel", ImVec2(120.0f, 0.0f))) {
        Cancel();
    }
    // Finish has cleared the flag if any answer was given above. The popup can only be closed
    // between its begin and end calls, so it is done here.
    if (!_armed) {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

} // namespace ordwin::studio
