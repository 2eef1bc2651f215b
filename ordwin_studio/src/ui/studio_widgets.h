#pragma once

#include <imgui.h>

#include <string>

#include "tarvo_core/utils/dynamic_string.h"

namespace ordwin::studio {

class RenderTarget;

// Frame background of a name field whose name another actor already uses.
inline const ImVec4 kNameConflictColor(0.5f, 0.0f, 0.0f, 1.0f);

// A single-line text field that edits the string in place and grows it as the user types; the
// caller's callback, when given, receives every other event with its user data.
bool InputText(const char* label, std::string* text, ImGuiInputTextFlags flags = 0,
               ImGuiInputTextCallback callback = nullptr, void* userData = nullptr);
bool InputText(const char* label, tarvo::DynamicString* text, ImGuiInputTextFlags flags = 0,
               ImGuiInputTextCallback callback = nullptr, void* userData = nullptr);
// The same with a hint shown while the text is empty.
bool InputTextWithHint(const char* label, const char* hint, std::string* text, ImGuiInputTextFlags flags = 0);

// ImGui::SliderFloat whose double click opens its text, as a drag field's does (the library's
// slider opens it on Ctrl+click only, and the clicks set the value where the pointer was): the
// value from before the double click's first click is what the text opens with.
bool SliderFloatField(const char* label, float* value, float min, float max, const char* format = "%.3f",
                      ImGuiSliderFlags flags = 0);

// An opaque colour from the UI library's string hash of the text (the hash of its IDs, seed 0):
// red, green and blue from the hash's three low bytes, lowest byte red.
ImVec4 ColorFromText(const char* text, size_t length);
// The colour with its hue turned half a turn, same saturation and value (text on a coloured
// background); a grey stays the same grey.
ImVec4 ComplementaryColor(float red, float green, float blue);

// A name field that refuses blanks; when conflict is set its frame is kNameConflictColor and
// hovering it explains why.
bool ActorNameInput(const char* label, tarvo::DynamicString* name, bool conflict);
bool ActorNameInput(const char* label, std::string* name, bool conflict);

// The render target's image at width x height points (-1 on either axis: the target's size in
// pixels), white tint, no border, upright (the target's first row is its bottom). Nothing for a
// null or empty target.
void ShowRenderTargetImage(RenderTarget* target, float width, float height);

// A button drawn as its text only, sized to the text.
bool TextButton(const char* label);
// A button showing an icon (the label may carry an "##" identity after it) with the tooltip shown
// while it is hovered, also while it is disabled. A zero size fits the icon.
bool IconButton(const char* label, const char* tooltip, const ImVec2& size = ImVec2(0.0f, 0.0f));
// TextButton for an icon, with its tooltip.
bool IconTextButton(const char* label, const char* tooltip);
// The hint of the studio's filter fields: the filter icon and "Filter".
const char* FilterHint();
// A standard button (width below 0 counts as 0, 0 fits the text) with a coloured stripe over its
// left end, grey when dimmed.
bool StripeButton(const char* label, ImU32 color, bool dimmed, float width = 0.0f);
// A button of the given size whose background is rounded by half its height on the corners named
// by the flags (ImDrawFlags_RoundCorners*); the label is centred.
bool PillButton(const char* label, ImDrawFlags corners, bool selected, const ImVec2& size);
// A selectable row over the available width: the icon glyph, then the text at column x.
bool IconMenuItem(const char* text, const char* icon, float column);
// A column one frame height wide at the cursor with the glyph centred in it (and a tooltip when
// given); the next item takes the rest of the width.
void IconLabelColumn(const char* icon, const char* tooltip);
// A separator with the label in it, outlined while hovered; returns whether it is hovered.
bool SectionHeader(const char* label);
// One entry of an open combo's list, shown selected and given the default focus when it is the
// current one; true when it was chosen.
bool ComboEntry(const char* label, bool current);
// A wrapped tooltip for the last item, shown also while the item is disabled.
void HelpTooltip(const char* text);
// A separator line in the given colour (menus pass the style's window background).
void ColoredSeparator(const ImVec4& color);
// Fully transparent frame background, border, border shadow and button colours (4 colours).
void PushTransparentFrameStyle();
void PopTransparentFrameStyle();

} // namespace ordwin::studio
