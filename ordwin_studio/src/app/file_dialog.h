#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tarvo_renderer/path.h"

namespace ordwin::studio {

// The text when it fits the width in the current font, else its end after "..." (the end of a
// path names where one is).
std::string TextKeepingItsEnd(const std::string& text, float width);

// The studio's own file, folder and save dialog, drawn as a modal window inside the studio (no
// outside dialog program runs). Immediate mode cannot block for an answer: Open* arms the dialog,
// Show draws it once per frame and hands the chosen path to the callback when the dialog closes;
// cancelling hands over the empty path.
class FileDialog {
public:
    using Callback = std::function<void(const tarvo::Path&)>;

    // A file to open or save: patterns such as "*.urdf" filter the listing (a file matches when its
    // name ends with the text after the "*", ignoring letter case); description labels them.
    void OpenFile(std::string title, std::vector<std::string> patterns, std::string description, bool save,
                  const tarvo::Path& defaultPath, Callback callback);
    // A folder. With acceptsNewFolder the path field may name a folder that does not exist yet
    // (under one that does): the dialog answers with it and the caller makes it.
    void OpenFolder(std::string title, const tarvo::Path& defaultPath, Callback callback,
                    bool acceptsNewFolder = false);

    bool IsOpen() const { return _armed; }
    const std::string& GetTitle() const { return _title; }
    // UI thread, once per frame.
    void Show();

    // Where a dialog opened without a default path starts; empty, or a path that is no folder,
    // starts it in the working folder. The studio gives the folder of the asset at hand.
    std::function<tarvo::Path()> startFolder;
    // Runs after the callback of a save or folder dialog answered with a path: what the callback
    // wrote there is new to the rest of the studio.
    std::function<void()> afterSave;

    // The dialog's answers without its window: for the buttons and for tests.
    void NavigateTo(const tarvo::Path& folder);
    const tarvo::Path& GetFolder() const { return _folder; }
    void SetFileName(std::string name) { _fileName = std::move(name); }
    const std::string& GetFileName() const { return _fileName; }
    // A click on a folder of the listing: in folder mode it becomes the answer (the path field
    // shows it); a double click enters it.
    void HighlightFolder(const std::string& name);
    // The folder mode's path field: the folder Accept answers with, relative to the folder shown
    // unless absolute. It follows navigation and the highlighted folder and can be typed into.
    void SetFolderText(std::string text) { _folderText = std::move(text); }
    const std::string& GetFolderText() const { return _folderText; }
    // The "New Folder" button: asks for the new folder's name, "New Folder" (or "New Folder_2",
    // ...) to begin with; nothing is made yet. Navigating elsewhere drops the question.
    void StartNewFolder();
    bool IsNamingNewFolder() const { return _namingNewFolder; }
    void SetNewFolderName(std::string name) { _newFolderName = std::move(name); }
    const std::string& GetNewFolderName() const { return _newFolderName; }
    // Why the name cannot be a new folder in the folder shown, or empty when it can.
    std::string NewFolderNameProblem(const std::string& name) const;
    // Enter on the name: makes the folder in the folder shown and, in folder mode, highlights it.
    // False, logging why, when it cannot be made (the name is still asked for).
    bool MakeNewFolder();
    // Escape on the name: nothing is made.
    void CancelNewFolder() { _namingNewFolder = false; }
    // Answers with the chosen path; nothing while a folder mode's path field names no folder (nor,
    // where new folders are accepted, a new one) or a file mode has no name (a name may be an
    // absolute path of its own).
    void Accept();
    // Return: a file name that names a folder enters it, anything else answers as Accept does.
    void Submit();
    void Cancel();

    // Whether a file name passes the dialog's filter patterns (every name passes without any).
    bool MatchesPatterns(const std::string& fileName) const;

private:
    void Arm(std::string title, const tarvo::Path& defaultPath, Callback callback);
    void Finish(const tarvo::Path& answer);
    // The folder the path field names; empty when it names none.
    tarvo::Path TypedFolder() const;
    // The path the field names when new folders are accepted and it names no folder yet but lies
    // under an existing one without passing through a file; else empty.
    tarvo::Path TypedNewFolder() const;
    // The row that asks for a new folder's name; true when it took Enter or Escape this frame.
    bool ShowNewFolderName();

    std::string _title;
    std::vector<std::string> _patterns;
    std::string _description;
    bool _save = false;
    bool _folderMode = false;
    bool _acceptsNewFolder = false;
    bool _armed = false;
    bool _openRequested = false;
    tarvo::Path _folder;
    std::string _fileName;
    std::string _highlightedFolder;
    std::string _folderText;
    bool _namingNewFolder = false;
    bool _focusNewFolderName = false;
    std::string _newFolderName;
    Callback _callback;
};

} // namespace ordwin::studio
