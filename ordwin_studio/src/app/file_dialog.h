#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tarvo_renderer/path.h"

namespace ordwin::studio {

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
    // A folder.
    void OpenFolder(std::string title, const tarvo::Path& defaultPath, Callback callback);

    bool IsOpen() const { return _armed; }
    const std::string& GetTitle() const { return _title; }
    // UI thread, once per frame.
    void Show();

    // The dialog's answers without its window: for the buttons and for tests.
    void NavigateTo(const tarvo::Path& folder);
    const tarvo::Path& GetFolder() const { return _folder; }
    void SetFileName(std::string name) { _fileName = std::move(name); }
    void Accept();
    void Cancel();

    // Whether a file name passes the dialog's filter patterns (every name passes without any).
    bool MatchesPatterns(const std::string& fileName) const;

private:
    void Arm(std::string title, const tarvo::Path& defaultPath, Callback callback);
    void Finish(const tarvo::Path& answer);

    std::string _title;
    std::vector<std::string> _patterns;
    std::string _description;
    bool _save = false;
    bool _folderMode = false;
    bool _armed = false;
    bool _openRequested = false;
    tarvo::Path _folder;
    std::string _fileName;
    Callback _callback;
};

} // namespace ordwin::studio
