/*
 * Collects std::cout lines, std::cerr lines and engine log messages into one store of entries and
 * draws the newest of them as a window with level toggles, a text filter, selection and copying.
 * Text reaches the store either through LogHook, which replaces a stream's buffer, or through the
 * log callback that LogView installs; both end in Store::Add, and the original output still
 * receives the text. The store's mutex guards the entries, and the window holds it while it works
 * with pointers into them. Selection and cached row heights are keyed by an entry's sequence
 * number, which stays valid while its place among the visible rows changes.
 */
#include "ui/log_console.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <utility>

#include "imguios/imgui_compat.h"
#include "imguios/widgets.h"
#include "tarvo_physics/tarvo_context.h"

namespace ordwin::studio {

namespace {

// The window lists at most this many of the newest entries.
constexpr size_t kShownEntryLimit = 1000;

// The sources a run of engine Warnings compares a new Warning with.
constexpr size_t kWarningRunSources = 32;

// Set while this thread is inside Store::Add. The store's mutex is not recursive, so a message
// raised from there would block on a lock its own thread holds; other threads have their own flag
// and simply wait for the mutex.
thread_local bool t_insideAddEntry = false;

ImVec4 Rgb255(float r, float g, float b) { return {r / 255.0f, g / 255.0f, b / 255.0f, 1.0f}; }

struct LevelStyle {
    const char* label;
    ImVec4 color;
    ImVec4 darkColor; // text over the light background of a hovered row
    bool blackButtonText;
};

// The table is indexed by the channel's numeric value, so its rows must keep the order of the
// enum. A value outside 0 to 3 takes the nearest end of the table.
const LevelStyle& StyleOf(tarvo::LogChannel channel) {
    static const LevelStyle styles[] = {
        {"Verbose", {0.8f, 0.8f, 0.8f, 1.0f}, {0.22f, 0.22f, 0.22f, 1.0f}, true},
        {"Info", Rgb255(46, 134, 233), {0.06f, 0.16f, 0.34f, 1.0f}, false},
        {"Warning", {1.0f, 1.0f, 0.0f, 1.0f}, {0.42f, 0.38f, 0.0f, 1.0f}, true},
        {"Error", Rgb255(233, 55, 81), {0.42f, 0.09f, 0.13f, 1.0f}, false},
    };
    return styles[std::clamp(static_cast<int>(channel), 0, 3)];
}

bool IsShown(tarvo::LogChannel channel, const LogConsoleSettings& settings) {
    switch (channel) {
    case tarvo::LogChannel::Verbose:
        return settings.showVerbose;
    case tarvo::LogChannel::Info:
        return settings.showInfo;
    case tarvo::LogChannel::Warning:
        return settings.showWarning;
    case tarvo::LogChannel::Error:
        return settings.showError;
    }
    // A channel value without a case above is never listed, whatever the settings.
    return false;
}

// The text without the white space around it: a message that starts with a line break and a tab
// still takes one row of its own.
std::string TrimmedText(std::string text) {
    constexpr const char* kSpace = " \t\r\n\v\f";
    // The end is cut first. Text that is nothing but white space returns early, so the later
    // search for the first other character is sure to find one. "\n\tmesh missing\n" becomes "mesh
    // missing".
    const size_t last = text.find_last_not_of(kSpace);
    if (last == std::string::npos) {
        return {};
    }
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(kSpace));
    return text;
}

// Only the same text from the same place is a repeat: texts that differ in a number or a name say
// different things (three wrist links' missing meshes are three rows).
bool IsRepeatOf(const LogEntry& entry, const char* file, int32_t line, const std::string& text) {
    // The null test must come before strcmp. File names are compared by content, so two different
    // pointers to the same name still match.
    return entry.channel == tarvo::LogChannel::Warning && entry.file != nullptr && entry.line == line &&
           std::strcmp(entry.file, file) == 0 && entry.text == text;
}

} // namespace

// An entry with count 3 and text "mesh missing" gives "(x3) mesh missing"; a single one gives its
// text unchanged.
std::string ShownText(const LogEntry& entry) {
    if (entry.count <= 1) {
        return entry.text;
    }
    return "(x" + std::to_string(entry.count) + ") " + entry.text;
}

// Single characters take the same path as whole texts, so locking and line splitting live in
// xsputn alone. End of file writes nothing and is answered with a value that means success.
LogHook::int_type LogHook::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

// Splits the text into complete lines while forwarding it unchanged. An unfinished tail waits in
// _pending for a later call: "ab" followed by "c\nd" delivers "abc\n" and keeps "d". The result is
// the number of characters the wrapped buffer accepted.
std::streamsize LogHook::xsputn(const char* text, std::streamsize count) {
    std::vector<std::string> lines;
    std::streamsize written = 0;
    {
        std::lock_guard<std::mutex> lock(_target->mutex);
        for (std::streamsize i = 0; i < count; ++i) {
            _pending.push_back(text[i]);
            if (text[i] == '\n') {
                lines.push_back(std::move(_pending));
                // A moved-from string has an unspecified value, so it is emptied before the next
                // line is gathered.
                _pending.clear();
            }
        }
        written = _target->buffer->sputn(text, count);
    }
    // Lines are handed on after the stream's lock is released. The receiver takes the store's
    // mutex, and this way the two locks are never held together.
    if (_onLine) {
        for (std::string& line : lines) {
            _onLine(std::move(line));
        }
    }
    return written;
}

// Adds one entry, or counts the message on an earlier one. With warnings A, B, A from one thread,
// A ends with count 2 and B keeps its own row; if an Info message follows and then A again, that A
// starts a new row because the run was ended.
void LogView::Store::Add(tarvo::LogChannel channel, std::string text, const char* file, int32_t line) {
    if (t_insideAddEntry) {
        return;
    }
    t_insideAddEntry = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        text = TrimmedText(std::move(text));
        std::vector<size_t>& run = warningRuns[std::this_thread::get_id()];
        // Stream lines arrive with a null file, so they never join a run and always end the one
        // under way on their thread.
        const bool engineWarning = channel == tarvo::LogChannel::Warning && file != nullptr;
        if (!engineWarning) {
            run.clear();
        }
        // The text is captured by reference and compared here, so it may only be moved away after
        // this search.
        const auto repeated = std::find_if(run.begin(), run.end(), [&](size_t index) {
            return IsRepeatOf(entries[index], file, line, text);
        });
        if (repeated != run.end()) {
            LogEntry& folded = entries[*repeated];
            ++folded.count;
            folded.latestText = std::move(text);
        } else {
            if (engineWarning) {
                // A long run of different warnings is compared with its newest sources only.
                if (run.size() == kWarningRunSources) {
                    // The 33rd different warning pushes out the oldest source; a later repeat of
                    // that one gets a new row.
                    run.erase(run.begin());
                }
                // This is the index the entry gets from the push_back below, so it has to be
                // recorded before that call.
                run.push_back(entries.size());
            }
            entries.push_back(LogEntry{channel, std::move(text), file, line, nextSequence++, 1, {}});
        }
        // Set for a counted repeat as well, so the window also treats that as news.
        hasNewEntries = true;
        if (channel == tarvo::LogChannel::Error) {
            // The flag is atomic because TakeErrorFlag reads and resets it without the mutex.
            errorLogged.store(true);
        }
    }
    t_insideAddEntry = false;
}

LogView::LogView()
    : _store(std::make_shared<Store>()), _realOut(std::make_shared<LockedStreamTarget>()),
      _realErr(std::make_shared<LockedStreamTarget>()) {
    // The real buffer must be saved before the hook is installed, since the hook forwards to
    // whatever is stored here.
    _realOut->buffer = std::cout.rdbuf();
    _outHook = std::make_unique<LogHook>(_realOut, [store = _store](std::string line) {
        store->Add(tarvo::LogChannel::Info, std::move(line), nullptr, 0);
    });
    std::cout.rdbuf(_outHook.get());
    std::cout.clear();
    _realErr->buffer = std::cerr.rdbuf();
    _errHook = std::make_unique<LogHook>(_realErr, [store = _store](std::string line) {
        store->Add(tarvo::LogChannel::Error, std::move(line), nullptr, 0);
    });
    std::cerr.rdbuf(_errHook.get());
    std::cerr.clear();

    _previousCallback = tarvo::Context::GetLogCallback();
    // The callback captures the shared pointers and not the view, so a copy still running on
    // another thread keeps the store and the output target alive.
    tarvo::Context::SetLogCallbackInternal(
        [store = _store, realOut = _realOut](tarvo::LogChannel channel, const char* message, const char* file,
                                             int line) {
            // The counter is raised before detached is read. The destructor sets detached and then
            // waits for the counter, so each call is either waited for or sees the flag and adds
            // nothing.
            store->callbacksInFlight.fetch_add(1);
            if (!store->detached.load()) {
                store->Add(channel, message, file, line);
            }
            char prefix[64];
            const int length = std::snprintf(prefix, sizeof(prefix), "(%d): ", line);
            const std::string text = std::string(file != nullptr ? file : "") +
                                     std::string(prefix, static_cast<size_t>(std::max(length, 0))) + message;
            {
                std::lock_guard<std::mutex> lock(realOut->mutex);
                realOut->buffer->sputn(text.data(), static_cast<std::streamsize>(text.size()));
            }
            store->callbacksInFlight.fetch_sub(1);
        });
}

// The streams get their own buffers back first, because the hooks they point to are destroyed
// together with this object's members.
LogView::~LogView() {
    std::cout.rdbuf(_realOut->buffer);
    std::cout.clear();
    std::cerr.rdbuf(_realErr->buffer);
    std::cerr.clear();
    tarvo::Context::SetLogCallbackInternal(_previousCallback);
    // A thread may have taken its copy of the callback before the line above: let it finish. Late
    // copies entered after this point find the store detached and only echo.
    _store->detached.store(true);
    while (_store->callbacksInFlight.load() != 0) {
        std::this_thread::yield();
    }
}

void LogView::AddEntry(tarvo::LogChannel channel, std::string text, const char* file, int32_t line) {
    _store->Add(channel, std::move(text), file, line);
}

// The warning runs hold indices into the entries and must be emptied with them; a kept index would
// point past the end at the next comparison.
void LogView::Clear() {
    std::lock_guard<std::mutex> lock(_store->mutex);
    _store->entries.clear();
    _store->warningRuns.clear();
}

bool LogView::TakeNewEntriesFlagLocked() { return std::exchange(_store->hasNewEntries, false); }

// This switches the channel in the engine itself, beyond hiding its rows in the list.
void ApplyVerboseSetting(const LogConsoleSettings& settings) {
    tarvo::log_impl::EnableLogChannel(tarvo::LogChannel::Verbose, settings.showVerbose);
}

LogConsole::LogConsole() : _view(std::make_unique<LogView>()) {}

// The limit is applied before the level and the filter: of 1500 entries only those from index 500
// on are examined, so an older match is not listed. The pointers lead into the store and hold only
// while its mutex stays locked.
std::vector<const LogEntry*> LogConsole::VisibleEntriesLocked(const LogConsoleSettings& settings) const {
    const auto& entries = _view->GetEntriesLocked();
    const size_t first = entries.size() > kShownEntryLimit ? entries.size() - kShownEntryLimit : 0;
    std::vector<const LogEntry*> visible;
    visible.reserve(entries.size() - first);
    for (size_t i = first; i < entries.size(); ++i) {
        const LogEntry& entry = entries[i];
        if (IsShown(entry.channel, settings) && _filter.PassFilter(entry.text.c_str())) {
            visible.push_back(&entry);
        }
    }
    return visible;
}

std::string LogConsole::JoinedText(const std::vector<const LogEntry*>& visible) {
    std::string text;
    for (const LogEntry* entry : visible) {
        text += ShownText(*entry);
        text += '\n';
    }
    return text;
}

// Selected entries that are hidden by a level or the filter are left out, since only the visible
// ones are walked.
std::string LogConsole::SelectedText(const std::vector<const LogEntry*>& visible) const {
    std::vector<const LogEntry*> selected;
    for (const LogEntry* entry : visible) {
        if (_selection.count(entry->sequence) != 0) {
            selected.push_back(entry);
        }
    }
    return JoinedText(selected);
}

// Clear locks the store's mutex itself, so this must not be called while that mutex is held.
void LogConsole::ClearLogs() {
    _view->Clear();
    _selection.clear();
    _rowHeights.clear();
}

float LogConsole::WrappedRowHeight(const LogEntry& entry, const char* text, float wrapWidth) {
    // Measured once per entry, count and width: a full list is not measured again every frame.
    RowHeight& known = _rowHeights[entry.sequence];
    if (known.count != entry.count) {
        const float lineHeight = ImGui::GetTextLineHeight();
        known.height = std::max(ImGui::CalcTextSize(text, nullptr, false, wrapWidth).y, lineHeight);
        known.count = entry.count;
    }
    return known.height;
}

bool LogConsole::Show(bool* open, LogConsoleSettings& settings) {
    bool changed = false;
    // ImGui needs End even when Begin reports that nothing is to be drawn.
    if (!ImGui::Begin("Log Console", open)) {
        ImGui::End();
        return false;
    }
    struct Toggle {
        tarvo::LogChannel channel;
        bool* value;
    };
    const Toggle toggles[] = {{tarvo::LogChannel::Verbose, &settings.showVerbose},
                              {tarvo::LogChannel::Info, &settings.showInfo},
                              {tarvo::LogChannel::Warning, &settings.showWarning},
                              {tarvo::LogChannel::Error, &settings.showError}};
    // The tool row wraps where the window is narrow: no button or hint is cut.
    const ImGuiStyle& uiStyle = ImGui::GetStyle();
    const float rowEnd = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    bool first = true;
    // Takes the width of the item about to be drawn. With the row ending at 400, the last item at
    // 330 and a spacing of 8, a width of 60 reaches 398 and stays in the row, while 70 would reach
    // 408 and starts a new one.
    const auto placeNext = [&](float width) {
        if (!first && ImGui::GetItemRectMax().x + uiStyle.ItemSpacing.x + width <= rowEnd) {
            ImGui::SameLine();
        }
        first = false;
    };
    const auto buttonWidth = [&](const char* label) {
        return ImGui::CalcTextSize(label, nullptr, true).x + 2.0f * uiStyle.FramePadding.x;
    };
    for (const Toggle& toggle : toggles) {
        const LevelStyle& style = StyleOf(toggle.channel);
        placeNext(buttonWidth(style.label));
        // Kept from before the button, because a click flips the setting. The pops below must
        // match the pushes made for the old value.
        const bool shown = *toggle.value;
        if (!shown) {
            ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.25f);
        }
        if (shown && style.blackButtonText) {
            ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.0f, 0.0f, 0.0f, 1.0f));
        }
        if (ImGuios::ColoredButton(style.label, style.color)) {
            *toggle.value = !*toggle.value;
            changed = true;
            if (toggle.channel == tarvo::LogChannel::Verbose) {
                ApplyVerboseSetting(settings);
            }
        }
        if (shown && style.blackButtonText) {
            ImGui::PopStyleColor();
        }
        if (!shown) {
            ImGui::PopStyleVar();
        }
    }
    // The filter keeps room for its hint and a few letters; it is 200 wide where there is room.
    const float filterMinimum = buttonWidth("Filter") + ImGui::CalcTextSize("MM").x;
    placeNext(filterMinimum);
    // Where the filter starts a row, "Clear Logs" keeps its place beside it when both fit.
    float filterWidth = rowEnd - ImGui::GetCursorScreenPos().x;
    // With 300 left, a spacing of 8 and a button of 80, the filter could take 212 and is capped at
    // 200. With 120 left only 32 would remain, so the filter keeps the row and the button wraps.
    const float besideClear = filterWidth - uiStyle.ItemSpacing.x - buttonWidth("Clear Logs");
    if (besideClear >= filterMinimum) {
        filterWidth = besideClear;
    }
    ImGui::SetNextItemWidth(std::min(std::max(filterWidth, filterMinimum), 200.0f));
    // This UI library's text input has no hint variant over a filter: the hint is drawn by the
    // hint-taking input over the filter's own buffer.
    if (ImGui::InputTextWithHint("##Filter", "Filter", _filter.InputBuf, IM_ARRAYSIZE(_filter.InputBuf))) {
        // The input edits the filter's buffer directly, and PassFilter works on the parts that
        // Build parses from it.
        _filter.Build();
    }
    placeNext(buttonWidth("Clear Logs"));
    if (ImGui::Button("Clear Logs")) {
        ClearLogs();
    }

    ImGui::BeginChild("ConsoleLog", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar);
    {
        // Held until the list is drawn, because visible points into the store. Other threads that
        // log wait meanwhile, and code in this block must not add entries itself, as that would
        // lock the same mutex again.
        std::lock_guard<std::mutex> lock(_view->GetMutex());
        const std::vector<const LogEntry*> visible = VisibleEntriesLocked(settings);
        if (ImGui::IsWindowFocused() && ImGuios::IsKeyChordPressed(ImGuios::KeyEscape)) {
            _selection.clear();
        }
        // The selectable's own backgrounds are made transparent; the rows paint theirs below.
        ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
        ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
        ImGui::PushStyleColor(ImGuiCol_HeaderActive, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
        const ImGuiIO& io = ImGui::GetIO();
        // In a very narrow window the text still wraps no tighter than eight wide letters.
        const float wrapWidth = std::max(ImGui::GetContentRegionAvail().x, ImGui::CalcTextSize("MMMMMMMM").x);
        if (wrapWidth != _wrapWidth || ImGui::GetFontSize() != _wrapFontSize) {
            _rowHeights.clear();
            _wrapWidth = wrapWidth;
            _wrapFontSize = ImGui::GetFontSize();
        }
        if (!visible.empty()) {
            // Heights of entries before the first visible one are dropped, so the map does not
            // grow with the whole log. If such a row shows up again it is measured anew.
            _rowHeights.erase(_rowHeights.begin(), _rowHeights.lower_bound(visible.front()->sequence));
        }
        for (size_t i = 0; i < visible.size(); ++i) {
            const LogEntry& entry = *visible[i];
            const LevelStyle& style = StyleOf(entry.channel);
            const bool selected = _selection.count(entry.sequence) != 0;
            // Each row uses the label "##row", so the index is what makes the ids differ.
            ImGui::PushID(static_cast<int>(i));
            const ImVec2 rowMin = ImGui::GetCursorScreenPos();
            // A message of several lines takes a row as high as all of them.
            const std::string counted = entry.count > 1 ? ShownText(entry) : std::string();
            // Points into counted or the entry, both of which must live until the text is drawn at
            // the end of the row.
            const char* text = entry.count > 1 ? counted.c_str() : entry.text.c_str();
            // A row wraps at the list's width, so that a long message is read whole.
            const float rowHeight = WrappedRowHeight(entry, text, wrapWidth);
            if (ImGui::Selectable("##row", selected, ImGuiSelectableFlags_AllowItemOverlap,
                                  ImVec2(0.0f, rowHeight))) {
                // Click selects one row, Ctrl+click toggles, Shift+click extends from the anchor.
                if (io.KeyShift && _selectionAnchor <= entry.sequence) {
                    // The range is added to the selection and the anchor stays: with the anchor at
                    // 5, a click on 9 adds the visible rows from 5 to 9, and a further Shift+click
                    // starts from 5 again.
                    for (const LogEntry* other : visible) {
                        if (other->sequence >= _selectionAnchor && other->sequence <= entry.sequence) {
                            _selection.insert(other->sequence);
                        }
                    }
                } else if (io.KeyCtrl) {
                    // erase returns 0 when the row was not selected, and then it is added.
                    if (!_selection.erase(entry.sequence)) {
                        _selection.insert(entry.sequence);
                    }
                    _selectionAnchor = entry.sequence;
                } else {
                    _selection = {entry.sequence};
                    _selectionAnchor = entry.sequence;
                }
            }
            // A right click on a row outside the selection selects it: "Copy selected" copies it.
            if (ImGui::IsItemClicked(ImGuiMouseButton_Right) && !selected) {
                _selection = {entry.sequence};
                _selectionAnchor = entry.sequence;
            }
            const bool hovered = ImGui::IsItemHovered() && !ImGui::IsMouseDown(ImGuiMouseButton_Left);
            if (hovered && entry.count > 1) {
                ImGui::SetTooltip("Repeated %u times; the latest:\n%s", entry.count, entry.latestText.c_str());
            }
            const ImVec2 rowMax = ImGui::GetItemRectMax();
            ImDrawList* drawList = ImGui::GetWindowDrawList();
            ImVec4 textColor = style.color;
            // Hover wins over selection, because its light background needs the dark text colour.
            // The text goes into the draw list after the rectangle and so lies over it.
            if (hovered) {
                drawList->AddRectFilled(rowMin, rowMax, ImGui::GetColorU32(ImVec4(0.86f, 0.86f, 0.88f, 1.0f)));
                textColor = style.darkColor;
            } else if (selected) {
                drawList->AddRectFilled(rowMin, rowMax, ImGui::GetColorU32(ImVec4(0.07f, 0.16f, 0.30f, 0.85f)));
            }
            // Only rows in view are laid out: wrapping walks a row's whole text.
            if (ImGui::IsRectVisible(rowMin, rowMax)) {
                drawList->AddText(ImGui::GetFont(), ImGui::GetFontSize(), rowMin, ImGui::GetColorU32(textColor), text,
                                  nullptr, wrapWidth);
            }
            ImGui::PopID();
        }
        ImGui::PopStyleColor(3);

        if (ImGui::IsWindowFocused() && ImGuios::IsKeyChordPressed(ImGuios::ModCtrl | ImGuios::KeyC)) {
            const std::string text = SelectedText(visible);
            // With no selected row visible the clipboard keeps what it held.
            if (!text.empty()) {
                ImGui::SetClipboardText(text.c_str());
            }
        }
        if (ImGui::BeginPopupContextWindow("LogContextMenu")) {
            if (ImGui::MenuItem("Copy selected", "Ctrl+C", false, !_selection.empty())) {
                const std::string text = SelectedText(visible);
                // The menu item is enabled by the selection alone, so the text can still be empty
                // when the filter hides every selected row.
                if (!text.empty()) {
                    ImGui::SetClipboardText(text.c_str());
                }
            }
            if (ImGui::MenuItem("Copy all (filtered)")) {
                const std::string text = JoinedText(visible);
                if (!text.empty()) {
                    ImGui::SetClipboardText(text.c_str());
                }
            }
            ImGui::EndPopup();
        }
        // The list follows its newest line until the user scrolls away from the end, and again
        // once they scroll back to it. Judged only on the user's own scrolling: a resize or a
        // scroll bar appearing moves the end away without the user asking.
        ImGuiWindow* list = ImGui::GetCurrentWindow();
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        const bool wheel = ImGui::IsWindowHovered() && (io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f);
        const bool dragging = g.ActiveId != 0 && g.ActiveId == ImGui::GetWindowScrollbarID(list, ImGuiAxis_Y);
        if (wheel || dragging) {
            _followNewest = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 0.5f * ImGui::GetTextLineHeight();
        }
        // Taken on every drawn frame, even while the list is not following, so that old news does
        // not cause a scroll later.
        const bool added = _view->TakeNewEntriesFlagLocked();
        if (_followNewest && (added || ImGui::GetScrollY() < ImGui::GetScrollMaxY())) {
            // The cursor stands below the last row here, and 1.0 aligns that place with the bottom
            // of the view.
            ImGui::SetScrollHereY(1.0f);
        }
    }
    ImGui::EndChild();
    ImGui::End();
    return changed;
}

} // namespace ordwin::studio
