/*
 * Wraps Dear ImGui's immediate-mode calls into the studio's own controls; a click or an edit is
 * reported by the same call that draws the widget. The text fields share one resize callback that
 * lets ImGui edit a caller's string in place, and the actor name fields build on them. Several
 * buttons lay down an invisible item first and then paint over its rectangle through the window's
 * draw list, so hit testing stays with ImGui. The slider keeps its click history in the window's
 * state storage, and the transparent frame style has to be pushed and popped in pairs.
 */
#include "ui/studio_widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>

#include "rendering/render_target.h"
#include "ui/icons.h"

namespace ordwin::studio {

namespace {

// Carries the string and the caller's own callback through ImGui's single user-data pointer. It
// lives on the stack of the call that submits the field, which is long enough because ImGui runs
// the callback inside that call.
template <typename String>
struct GrowingText {
    String* text;
    ImGuiInputTextCallback callback;
    void* userData;
};

// The field works on the string's own buffer; when the length changes the string is resized
// (new bytes zero) and the field is pointed at its data again.
template <typename String>
int GrowingTextCallback(ImGuiInputTextCallbackData* data) {
    auto* state = static_cast<GrowingText<String>*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        // BufTextLen leaves out the terminator, just as resize does. Resizing may move the buffer,
        // so Buf has to be read again afterwards or ImGui would go on using the old address.
        state->text->resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = state->text->data();
        return 0;
    }
    // The caller's callback must find its own pointer in UserData, not this wrapper.
    if (state->callback != nullptr) {
        data->UserData = state->userData;
        return state->callback(data);
    }
    return 0;
}

template <typename String>
bool InputGrowingText(const char* label, String* text, ImGuiInputTextFlags flags, ImGuiInputTextCallback callback,
                      void* userData) {
    GrowingText<String> state{text, callback, userData};
    // The extra byte is the terminator's: a capacity of 15 is offered as a buffer of 16.
    return ImGui::InputText(label, text->data(), text->capacity() + 1, flags | ImGuiInputTextFlags_CallbackResize,
                            GrowingTextCallback<String>, &state);
}

} // namespace

bool InputText(const char* label, std::string* text, ImGuiInputTextFlags flags, ImGuiInputTextCallback callback,
               void* userData) {
    return InputGrowingText(label, text, flags, callback, userData);
}

bool InputText(const char* label, tarvo::DynamicString* text, ImGuiInputTextFlags flags,
               ImGuiInputTextCallback callback, void* userData) {
    return InputGrowingText(label, text, flags, callback, userData);
}

bool InputTextWithHint(const char* label, const char* hint, std::string* text, ImGuiInputTextFlags flags) {
    GrowingText<std::string> state{text, nullptr, nullptr};
    return ImGui::InputTextWithHint(label, hint, text->data(), text->capacity() + 1,
                                    flags | ImGuiInputTextFlags_CallbackResize, GrowingTextCallback<std::string>,
                                    &state);
}

ImVec4 ColorFromText(const char* text, size_t length) {
    // A length of 0 makes ImHashStr read up to the terminator. A hash of 0x00FF8000 gives red 0,
    // green 128/255 (about 0.5) and blue 1; the top byte is dropped.
    const ImGuiID hash = ImHashStr(text, length, 0);
    return ImVec4(static_cast<float>(hash & 0xff) / 255.0f, static_cast<float>((hash >> 8) & 0xff) / 255.0f,
                  static_cast<float>((hash >> 16) & 0xff) / 255.0f, 1.0f);
}

ImVec4 ComplementaryColor(float red, float green, float blue) {
    float hue = 0.0f;
    float saturation = 0.0f;
    float value = 0.0f;
    ImGui::ColorConvertRGBtoHSV(red, green, blue, hue, saturation, value);
    // Hue runs from 0 to 1, so half a turn is 0.5, taken in the direction that stays in range: 0.2
    // becomes 0.7 and 0.75 becomes 0.25. A grey has saturation 0, so its changed hue has no
    // effect.
    hue = std::clamp(hue < 0.5f ? hue + 0.5f : hue - 0.5f, 0.0f, 1.0f);
    ImVec4 result(0.0f, 0.0f, 0.0f, 1.0f);
    ImGui::ColorConvertHSVtoRGB(hue, saturation, value, result.x, result.y, result.z);
    return result;
}

namespace {

// Push and pop hang on the same flag, which keeps the colour stack balanced. The hover test has to
// follow the field directly, since it asks about the last submitted item.
template <typename Text> bool NameInputWithConflict(const char* label, Text* name, bool conflict) {
    if (conflict) {
        ImGui::PushStyleColor(ImGuiCol_FrameBg, kNameConflictColor);
    }
    const bool changed = InputText(label, name, ImGuiInputTextFlags_CharsNoBlank);
    if (conflict) {
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("Another actor already uses this name.");
        }
    }
    return changed;
}

} // namespace

bool ActorNameInput(const char* label, tarvo::DynamicString* name, bool conflict) {
    return NameInputWithConflict(label, name, conflict);
}

bool ActorNameInput(const char* label, std::string* name, bool conflict) {
    return NameInputWithConflict(label, name, conflict);
}

bool TextButton(const char* label) {
    const ImVec2 size = ImGui::CalcTextSize(label, nullptr, true);
    // Read before the invisible button, which moves the cursor on; the text is painted here later.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // ImGui asserts that an invisible button has a non-zero size, so a label with no visible text
    // still gets a width of 1.
    const bool clicked = ImGui::InvisibleButton(label, ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    // A held item usually counts as hovered too, so active is tested first. With no background to
    // tint, the button colours go to the text itself.
    const ImGuiCol slot = ImGui::IsItemActive()    ? ImGuiCol_ButtonActive
                          : ImGui::IsItemHovered() ? ImGuiCol_ButtonHovered
                                                   : ImGuiCol_Text;
    const char* end = ImGui::FindRenderedTextEnd(label);
    ImGui::GetWindowDrawList()->AddText(pos, ImGui::GetColorU32(slot), label, end);
    return clicked;
}

// The tooltip call must come right after the button, because it looks at the last item submitted.
bool IconButton(const char* label, const char* tooltip, const ImVec2& size) {
    const bool clicked = ImGui::Button(label, size);
    HelpTooltip(tooltip);
    return clicked;
}

bool IconTextButton(const char* label, const char* tooltip) {
    const bool clicked = TextButton(label);
    HelpTooltip(tooltip);
    return clicked;
}

const char* FilterHint() {
    // Static because the returned pointer leads into this string and has to outlive the call.
    static const std::string hint = std::string(icons::kFilter) + " Filter";
    return hint.c_str();
}

bool StripeButton(const char* label, ImU32 color, bool dimmed, float width) {
    const bool clicked = ImGui::Button(label, ImVec2(std::max(width, 0.0f), 0.0f));
    const ImVec2 min = ImGui::GetItemRectMin();
    const float height = ImGui::GetFrameHeight();
    // Painted after the button so that it lies on top. The stripe is a quarter of the frame height
    // wide, 5 points for a frame of 20.
    ImGui::GetWindowDrawList()->AddRectFilled(min, ImVec2(min.x + height * 0.25f, min.y + height),
                                              dimmed ? IM_COL32(128, 128, 128, 128) : color,
                                              ImGui::GetStyle().FrameRounding, ImDrawFlags_RoundCornersLeft);
    return clicked;
}

bool PillButton(const char* label, ImDrawFlags corners, bool selected, const ImVec2& size) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(label, size);
    // The first match wins, so a selected pill under the pointer shows the hover colour, and at
    // rest the same colour as a held one.
    const ImGuiCol slot = ImGui::IsItemActive()    ? ImGuiCol_ButtonActive
                          : ImGui::IsItemHovered() ? ImGuiCol_ButtonHovered
                          : selected               ? ImGuiCol_ButtonActive
                                                   : ImGuiCol_Button;
    const ImVec2 max(min.x + size.x, min.y + size.y);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(min, max, ImGui::GetColorU32(slot), size.y * 0.5f, corners);
    const char* end = ImGui::FindRenderedTextEnd(label);
    const ImVec2 text = ImGui::CalcTextSize(label, end);
    // Centres the visible text: in a pill 100 wide, 40 points of text begin 30 points in.
    draw->AddText(ImVec2(min.x + (size.x - text.x) * 0.5f, min.y + (size.y - text.y) * 0.5f),
                  ImGui::GetColorU32(ImGuiCol_Text), label, end);
    return clicked;
}

bool IconMenuItem(const char* text, const char* icon, float column) {
    char id[64];
    // The text goes behind "##", where it stays hidden but takes part in the ID, so rows with the
    // same icon remain distinct.
    std::snprintf(id, sizeof(id), "%s##%s", icon, text);
    const bool clicked = ImGui::Selectable(id, false, ImGuiSelectableFlags_SpanAvailWidth);
    // The column is an offset from the left of the window, not from the icon, so texts line up
    // whatever the width of their glyphs.
    ImGui::SameLine(column);
    ImGui::TextUnformatted(text);
    return clicked;
}

void IconLabelColumn(const char* icon, const char* tooltip) {
    const float column = ImGui::GetFrameHeight();
    const ImVec2 start = ImGui::GetCursorPos();
    const ImVec2 glyph = ImGui::CalcTextSize(icon);
    // A glyph 12 points wide in a column of 20 moves 4 points to the right.
    ImGui::SetCursorPos(ImVec2(start.x + (column - glyph.x) * 0.5f, start.y));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(icon);
    if (tooltip != nullptr && ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", tooltip);
    }
    ImGui::SameLine();
    // Replaces the x that SameLine chose, which depends on the glyph's width, so that fields under
    // each other start at the same place.
    ImGui::SetCursorPos(ImVec2(start.x + column + ImGui::GetStyle().ItemInnerSpacing.x, start.y));
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
}

bool ComboEntry(const char* label, bool current) {
    const bool chosen = ImGui::Selectable(label, current);
    if (current) {
        // ImGui acts on this only while the popup is appearing, so the list opens at the current
        // entry and later frames leave scrolling alone.
        ImGui::SetItemDefaultFocus();
    }
    return chosen;
}

bool SectionHeader(const char* label) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 text = ImGui::CalcTextSize(label, nullptr, true);
    const float height = std::max(text.y, ImGui::GetTextLineHeight());
    // Reserves the row and gives the hover test an item to ask about; the draw list calls below do
    // not move the cursor.
    ImGui::Dummy(ImVec2(width, height));
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImU32 line = ImGui::GetColorU32(ImGuiCol_Separator);
    const float middle = min.y + height * 0.5f;
    const float pad = ImGui::GetStyle().ItemSpacing.x;
    // With an item spacing of 8, the left line covers the first 8 points, the text starts at 16
    // and the right line starts 8 points after the text.
    const float textStart = min.x + pad * 2.0f;
    draw->AddLine(ImVec2(min.x, middle), ImVec2(textStart - pad, middle), line);
    draw->AddText(ImVec2(textStart, min.y), ImGui::GetColorU32(ImGuiCol_Text), label, ImGui::FindRenderedTextEnd(label));
    draw->AddLine(ImVec2(textStart + text.x + pad, middle), ImVec2(min.x + width, middle), line);
    if (hovered) {
        draw->AddRect(min, ImVec2(min.x + width, min.y + height), ImGui::GetColorU32(ImGuiCol_HeaderHovered),
                      ImGui::GetStyle().FrameRounding, 0, 2.0f);
    }
    return hovered;
}

void HelpTooltip(const char* text) {
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        return;
    }
    ImGui::BeginTooltip();
    // Wraps at 35 font sizes, 455 points for a font of 13.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

void ColoredSeparator(const ImVec4& color) {
    ImGui::PushStyleColor(ImGuiCol_Separator, color);
    ImGui::Separator();
    ImGui::PopStyleColor();
}

void PushTransparentFrameStyle() {
    const ImVec4 clear(0.0f, 0.0f, 0.0f, 0.0f);
    for (ImGuiCol slot : {ImGuiCol_FrameBg, ImGuiCol_Border, ImGuiCol_BorderShadow, ImGuiCol_Button}) {
        ImGui::PushStyleColor(slot, clear);
    }
}

void PopTransparentFrameStyle() {
    // Must equal the number of slots pushed by PushTransparentFrameStyle; a slot added there means
    // raising this count.
    ImGui::PopStyleColor(4);
}

void ShowRenderTargetImage(RenderTarget* target, float width, float height) {
    if (target == nullptr || target->GetTexture() == nullptr) {
        return;
    }
    int w = 0;
    int h = 0;
    target->GetSize(w, h);
    // Each axis falls back on its own: for a target of 640 by 480, a request of -1 by 240 shows
    // 640 by 240.
    const ImVec2 size(width < 0.0f ? static_cast<float>(w) : width, height < 0.0f ? static_cast<float>(h) : height);
    // Filament's targets keep their bottom row first: flip the image's texture coordinates.
    ImGui::Image(static_cast<ImTextureID>(target->GetTexture()), size, ImVec2(0.0f, 1.0f), ImVec2(1.0f, 0.0f));
}

// Works around the library's slider because the first click has already moved the value by the
// time a double click is known. With 0.2 in the field, a click at 0.8 stores 0.2 and sets 0.8; the
// second click puts 0.2 back and opens the text on it.
bool SliderFloatField(const char* label, float* value, float min, float max, const char* format,
                      ImGuiSliderFlags flags) {
    ImGuiIO& io = ImGui::GetIO();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID id = ImGui::GetID(label);
    // The value the last click on the slider found, and whether one did.
    const ImGuiID clicked = ImHashStr("##clicked", 0, id);
    const ImGuiID before = ImHashStr("##value before the click", 0, id);
    // The slider is not submitted yet at this point, so hovering has to be taken from the previous
    // frame. NoInput sliders are left out, as they have no text to open.
    const bool doubleClick = (flags & ImGuiSliderFlags_NoInput) == 0 && io.MouseDoubleClicked[ImGuiMouseButton_Left] &&
                             (g.HoveredIdPreviousFrame == id || g.ActiveId == id);
    bool restored = false;
    if (doubleClick && storage->GetBool(clicked, false)) {
        const float found = storage->GetFloat(before, *value);
        restored = found != *value;
        *value = found;
    }
    // Taken before the slider runs, because a click can change the value within that call.
    const float start = *value;
    // The library's slider takes a click with Ctrl held as the request for its text.
    const bool ctrl = io.KeyCtrl;
    io.KeyCtrl = ctrl || doubleClick;
    const bool changed = ImGui::SliderFloat(label, value, min, max, format, flags);
    io.KeyCtrl = ctrl;
    if (doubleClick) {
        // Drops the stored value, so another restore needs a new single click first.
        storage->SetBool(clicked, false);
    } else if (ImGui::IsItemActivated() && io.MouseClicked[ImGuiMouseButton_Left]) {
        storage->SetBool(clicked, true);
        storage->SetFloat(before, start);
    }
    // A restored value counts as a change even when the slider itself reports none.
    return changed || restored;
}

} // namespace ordwin::studio
