#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/async_task.h"
#include "tarvo_renderer/path.h"

namespace ordwin::studio {

class OrdwinStudio;

// Turns a foreign file into studio assets: reads it (Open), lets the user adjust options in a
// modal window, then produces its outputs as one batch of background tasks and finishes with one
// step on the UI thread. The studio owns its importers and shows the active one's window.
class Importer {
public:
    explicit Importer(OrdwinStudio* studio) : studio(studio) {}
    virtual ~Importer() = default;
    Importer(const Importer&) = delete;
    Importer& operator=(const Importer&) = delete;

    // The display name, also the window's and the task batch's name.
    virtual const std::string& GetName() const = 0;
    // Lower-case extensions with their dot.
    virtual const std::vector<std::string>& GetExtensions() const = 0;
    // Packed colour, red in the lowest byte.
    virtual uint32_t GetColor() const = 0;
    virtual void Open(const tarvo::Path& source, const tarvo::Path& outputFolder) {
        (void)source;
        (void)outputFolder;
    }
    // Draws the importer's options inside the window.
    virtual void ShowOptions() {}
    // Fills the tasks and the finishing step; false keeps the window open with nothing started.
    virtual bool OnFinishImport(std::vector<AsyncTask>& tasks, std::function<bool(tarvo::Path&)>& finish) = 0;
    virtual void OnCancel() {}
    virtual bool CanImport() const { return true; }
    // The role folders made in the output folder after a successful import.
    virtual std::vector<std::string> GetOutputFolders() const { return {"cad", "intermediates", "render", "collision"}; }
    // (0, 0) sizes the window to its content.
    virtual std::pair<float, float> GetWindowSize() const { return {0.0f, 0.0f}; }
    // How many of the import's tasks may run at once (AsyncTaskBatchConfig::lanes); 1 runs them in
    // order.
    virtual int GetTaskLanes() const { return 1; }

    // Copies both paths, reads the source (Open) and asks for the window on the next frame.
    void StartImport(const tarvo::Path& source, const tarvo::Path& outputFolder);
    // Once per frame for the active importer; false once the window has closed.
    bool ShowModalWindow();
    // What Import does: the tasks go to the studio's batch and the completion step follows it.
    // False when OnFinishImport kept the window open.
    bool BeginImport();

    const tarvo::Path& GetSourcePath() const { return sourcePath; }
    const tarvo::Path& GetOutputFolder() const { return outputFolder; }

protected:
    OrdwinStudio* studio = nullptr;
    tarvo::Path sourcePath;
    tarvo::Path outputFolder;
    bool openRequested = false;
};

// The completion of an import batch (UI thread): the finishing step, the role folders on success,
// the asset browser's rescan, and the new asset loaded and selected there.
void CompleteImport(OrdwinStudio* studio, const std::function<bool(tarvo::Path&)>& finish,
                    const tarvo::Path& outputFolder, const std::vector<std::string>& outputFolders);

} // namespace ordwin::studio
