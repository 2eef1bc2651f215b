/*
 * Writes a JSON document anew while keeping the spacing, member order and number spelling of its
 * earlier text. Scanner cuts the earlier text into a tree of views, and Emitter walks that tree
 * beside the new value, copying old text where it still reads the same and writing fresh text
 * elsewhere. KeepJsonLayout ties them together and accepts a result only if the caller's rewrite
 * function reads it as the same document as the written one. If no layout passes, it falls back to
 * plain output. The views point into the earlier text, which must stay alive and unchanged
 * throughout.
 */
#include "assets/json_layout.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <picojson.h>

#include "tarvo_core/reflection/json_form.h"

namespace ordwin::studio {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One value of the earlier text with the text around its parts. Views into that text.
struct Node;
// The pieces cover an item's whole text apart from the comma, so writing them back in order
// reproduces it exactly.
struct Item {
    std::string_view lead;    // after the opening bracket or the comma, before the item
    std::string_view keyText; // a member's name as written
    std::string key;          // the name it reads as
    std::string_view colon;   // from the name's end to the value
    std::string_view trail;   // after the value, before its comma (empty for the last item)
    // A vector because Node is still incomplete here and holds Items itself; a plain Node member
    // would not compile.
    std::vector<Node> value;  // one node
};
struct Node {
    enum class Kind { Scalar, Object, Array } kind = Kind::Scalar;
    std::string_view text;
    std::vector<Item> items;
    std::string_view close; // before the closing bracket
};

// The scanner runs only over text the parser accepted, so it checks nothing.
class Scanner {
public:
    explicit Scanner(std::string_view text) : _text(text) {}

    // Expects the position on the value's first character and leaves it just after the last, so
    // text covers the value without surrounding space.
    Node Value() {
        const size_t start = _pos;
        Node node;
        const char c = _text[_pos];
        if (c == '{' || c == '[') {
            node.kind = c == '{' ? Node::Kind::Object : Node::Kind::Array;
            Container(node, c == '{' ? '}' : ']');
        } else if (c == '"') {
            String();
        } else {
            // A number or literal has no closing mark of its own: it ends at a space, a comma, a
            // closing bracket or the end of the text.
            while (_pos < _text.size() && !IsSpace(_text[_pos]) && _text[_pos] != ',' && _text[_pos] != ']' &&
                   _text[_pos] != '}') {
                ++_pos;
            }
        }
        node.text = _text.substr(start, _pos - start);
        return node;
    }

    size_t Position() const { return _pos; }
    void SkipSpace() {
        while (_pos < _text.size() && IsSpace(_text[_pos])) {
            ++_pos;
        }
    }

private:
    std::string_view From(size_t start) const { return _text.substr(start, _pos - start); }

    void String() {
        ++_pos;
        while (_text[_pos] != '"') {
            _pos += _text[_pos] == '\\' ? 2 : 1;
        }
        ++_pos;
    }

    // Splits a container into items. For { "a" : 1 , "b":2 } the first item has lead " ", colon "
    // : " and trail " "; the second has lead " " and colon ":", and the space before the bracket
    // goes to close.
    void Container(Node& node, char closing) {
        ++_pos;
        size_t itemStart = _pos;
        SkipSpace();
        if (_text[_pos] == closing) {
            node.close = From(itemStart);
            ++_pos;
            return;
        }
        for (;;) {
            Item item;
            item.lead = From(itemStart);
            if (node.kind == Node::Kind::Object) {
                const size_t keyStart = _pos;
                String();
                item.keyText = From(keyStart);
                picojson::value key;
                // The name is decoded, so one spelled with escapes still matches the new
                // document's member; keyText keeps the spelling.
                if (RIdidive::detail::ParseJsonText(item.keyText, key).empty() && key.is<std::string>()) {
                    item.key = key.get<std::string>();
                }
                const size_t colonStart = _pos;
                SkipSpace();
                ++_pos; // ':'
                SkipSpace();
                item.colon = From(colonStart);
            }
            item.value.push_back(Value());
            const size_t trailStart = _pos;
            SkipSpace();
            item.trail = From(trailStart);
            if (_text[_pos] == ',') {
                ++_pos;
                itemStart = _pos;
                SkipSpace();
                node.items.push_back(std::move(item));
                continue;
            }
            // Space after the last value belongs to the container, not the item: it must stay
            // before the bracket even when items are added or removed.
            node.close = item.trail;
            item.trail = {};
            node.items.push_back(std::move(item));
            ++_pos; // the closing bracket
            return;
        }
    }

    std::string_view _text;
    size_t _pos = 0;
};

// The indent of values written anew: none for a compact document.
using Indent = std::optional<std::string>;

// The indent for what lies inside an item, taken from the space before it. A lead of a newline and
// four spaces gives four spaces. A lead without a newline adds two spaces to the parent's indent,
// or stays without one in a compact document.
Indent IndentAfter(std::string_view lead, const Indent& parent) {
    const size_t newline = lead.rfind('\n');
    if (newline == std::string_view::npos) {
        return parent ? Indent(*parent + "  ") : parent;
    }
    return std::string(lead.substr(newline + 1));
}

// A zero's sign carries nothing in a document and would show as a change of its own.
void DropZeroSigns(picojson::value& value) {
    if (value.is<picojson::object>()) {
        for (auto& [key, member] : value.get<picojson::object>()) {
            DropZeroSigns(member);
        }
    } else if (value.is<picojson::array>()) {
        for (picojson::value& element : value.get<picojson::array>()) {
            DropZeroSigns(element);
        }
    } else if (value.is<double>() && !value.is<int64_t>()) {
        if (value.get<double>() == 0.0 && std::signbit(value.get<double>())) {
            value = picojson::value(0.0);
        }
    }
}

// The value written anew, without zero signs, its lines after the first at the indent: a value
// with no earlier text to follow.
std::string WriteIndented(const picojson::value& value, const Indent& indent) {
    picojson::value unsigned_ = value;
    DropZeroSigns(unsigned_);
    std::string text = RIdidive::detail::WriteJsonText(unsigned_, indent.has_value());
    if (!indent) {
        return text;
    }
    // The text goes into the middle of a document, where a closing newline would push the
    // following comma or bracket onto its own line.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        // JSON strings cannot hold a raw newline, so each one found here is layout and no string's
        // content is changed.
        if (c == '\n') {
            out += *indent;
        }
    }
    return out;
}

// Asks for the integer first because picojson's get<double> converts a stored integer in place,
// even through a const reference, and the value would stop being an int64.
double AsDouble(const picojson::value& value) {
    if (value.is<int64_t>()) {
        return static_cast<double>(value.get<int64_t>());
    }
    return value.get<double>();
}

// Whether the earlier spelling reads as the value: the same number (or the float it was read
// into, for a float field), string, literal.
bool SameValue(const picojson::value& value, std::string_view earlier) {
    picojson::value old;
    if (!RIdidive::detail::ParseJsonText(earlier, old).empty()) {
        return false;
    }
    if (value.is<double>() && old.is<double>()) {
        // Integers are compared as integers, since a double cannot tell 9007199254740993 from
        // 9007199254740992.
        if (value.is<int64_t>() && old.is<int64_t>()) {
            return value.get<int64_t>() == old.get<int64_t>();
        }
        const double now = AsDouble(value);
        const double then = AsDouble(old);
        // Zeros of either sign are equal here, so an earlier 0 stays when the new value is -0.0.
        if (now == then) {
            return true;
        }
        // For a float field written as 0.10000000149011612 over an earlier 0.1, the new number is
        // exactly a float and 0.1 rounds to that same float, so "0.1" stays. A new number that is
        // no exact float fails the first test and is written anew.
        const float single = static_cast<float>(now);
        return static_cast<double>(single) == now && std::isfinite(then) && static_cast<float>(then) == single;
    }
    return value == old;
}

// With keepOmitted, earlier members the written document lacks stay as they were: the writer
// leaves out values equal to their defaults, which the earlier text may spell out.
struct Emitter {
    bool keepOmitted = false;

    void Emit(const picojson::value& value, const Node* old, const Indent& indent, std::string& out) const;
    void EmitItems(const Node& old, const std::vector<std::pair<const Item*, std::string>>& keys,
                   const std::vector<const picojson::value*>& values, const Indent& indent, bool object,
                   std::string& out) const;
};

// keys and values run in parallel. A null Item marks an entry with no earlier text; a null value
// marks an earlier member to copy as it stands, so the two are not null together.
void Emitter::EmitItems(const Node& old, const std::vector<std::pair<const Item*, std::string>>& keys,
                        const std::vector<const picojson::value*>& values, const Indent& indent, bool object,
                        std::string& out) const {
    out += object ? '{' : '[';
    // New entries borrow the spacing of the last earlier item, so old.items must not be empty;
    // Emit handles empty containers before calling. Adding 3 to [1, 2] reuses the lead " " and
    // gives [1, 2, 3].
    const Item* model = &old.items.back();
    for (size_t i = 0; i < values.size(); ++i) {
        const Item* earlier = keys[i].first;
        const Item& shape = earlier != nullptr ? *earlier : *model;
        out += shape.lead;
        if (object) {
            out += earlier != nullptr ? std::string(earlier->keyText)
                                      : RIdidive::detail::WriteJsonText(picojson::value(keys[i].second), false);
            out += shape.colon;
        }
        if (values[i] == nullptr) {
            out += earlier->value.front().text;
        } else {
            Emit(*values[i], earlier != nullptr ? &earlier->value.front() : nullptr, IndentAfter(shape.lead, indent),
                 out);
        }
        // No trail or comma after the last entry written, even where its earlier text had one:
        // old.close supplies the space before the bracket.
        if (i + 1 < values.size()) {
            out += earlier != nullptr ? earlier->trail : std::string_view();
            out += ',';
        }
    }
    out += old.close;
    out += object ? '}' : ']';
}

// Picks between copying and rewriting for one value, and comes back through EmitItems for nested
// ones. A value whose kind changed, such as a number that became an object, is written anew.
void Emitter::Emit(const picojson::value& value, const Node* old, const Indent& indent, std::string& out) const {
    if (old == nullptr) {
        out += WriteIndented(value, indent);
        return;
    }
    if (value.is<picojson::object>() && old->kind == Node::Kind::Object) {
        const picojson::object& members = value.get<picojson::object>();
        // With both sides empty the old text stays, including any space between its brackets. With
        // one side empty there is no item layout to follow, so the value is written afresh.
        if (members.empty() || old->items.empty()) {
            out += members.empty() && old->items.empty() ? std::string(old->text) : WriteIndented(value, indent);
            return;
        }
        std::vector<std::pair<const Item*, std::string>> keys;
        std::vector<const picojson::value*> values;
        std::set<std::string> placed;
        // Earlier members in their order (of repeated names the first), then the new ones.
        for (const Item& item : old->items) {
            const auto found = members.find(item.key);
            // Marks the name as placed even when the member is then left out, and skips later
            // repeats of it.
            if (!placed.insert(item.key).second) {
                continue;
            }
            if (found != members.end()) {
                keys.emplace_back(&item, item.key);
                values.push_back(&found->second);
            } else if (keepOmitted) {
                keys.emplace_back(&item, item.key);
                values.push_back(nullptr);
            }
        }
        for (const auto& [key, member] : members) {
            if (placed.insert(key).second) {
                keys.emplace_back(nullptr, key);
                values.push_back(&member);
            }
        }
        EmitItems(*old, keys, values, indent, true, out);
        return;
    }
    if (value.is<picojson::array>() && old->kind == Node::Kind::Array) {
        const picojson::array& elements = value.get<picojson::array>();
        if (elements.empty() || old->items.empty()) {
            out += elements.empty() && old->items.empty() ? std::string(old->text) : WriteIndented(value, indent);
            return;
        }
        std::vector<std::pair<const Item*, std::string>> keys;
        std::vector<const picojson::value*> values;
        // Elements are matched by position, not content. One inserted at the front therefore takes
        // the first slot's spacing, and values that no longer equal the text in their slot are
        // rewritten.
        for (size_t i = 0; i < elements.size(); ++i) {
            keys.emplace_back(i < old->items.size() ? &old->items[i] : nullptr, std::string());
            values.push_back(&elements[i]);
        }
        EmitItems(*old, keys, values, indent, false, out);
        return;
    }
    const bool container = value.is<picojson::object>() || value.is<picojson::array>();
    if (!container && old->kind == Node::Kind::Scalar && SameValue(value, old->text)) {
        out += old->text;
        return;
    }
    out += WriteIndented(value, indent);
}

} // namespace

// rewrite must return the text it would save for a document it is given, or an empty string when
// it cannot read it. If written itself is not JSON, it is returned unchanged.
std::string KeepJsonLayout(std::string_view earlier, const std::string& written,
                           const std::function<std::string(const std::string&)>& rewrite) {
    picojson::value value;
    picojson::value earlierValue;
    size_t end = 0;
    if (!RIdidive::detail::ParseJsonText(written, value).empty()) {
        return written;
    }
    bool earlierIsJson = RIdidive::detail::ParseJsonText(earlier, earlierValue, &end).empty();
    // The parser stops after the first value, so the rest must be blank for the earlier text to
    // count as one document. Anything else there means its layout is not used.
    for (size_t i = end; earlierIsJson && i < earlier.size(); ++i) {
        earlierIsJson = IsSpace(earlier[i]);
    }
    if (!earlierIsJson) {
        picojson::value unsignedValue = value;
        DropZeroSigns(unsignedValue);
        return RIdidive::detail::WriteJsonText(unsignedValue, true);
    }
    Scanner scanner(earlier);
    scanner.SkipSpace();
    const size_t start = scanner.Position();
    const Node root = scanner.Value();
    // A line break anywhere inside the earlier value makes the document an indented one; otherwise
    // new values are written without line breaks too.
    const bool pretty = root.text.find('\n') != std::string_view::npos;
    const Indent indent = pretty ? Indent(std::string()) : Indent();
    picojson::value unsignedValue = value;
    DropZeroSigns(unsignedValue);
    const std::string unsignedWritten = RIdidive::detail::WriteJsonText(unsignedValue, pretty);
    // The document a text reads as, zeros' signs aside.
    const auto reading = [&rewrite](const std::string& text) {
        picojson::value read;
        const std::string again = rewrite(text);
        if (again.empty() || !RIdidive::detail::ParseJsonText(again, read).empty()) {
            return std::string();
        }
        DropZeroSigns(read);
        return RIdidive::detail::WriteJsonText(read, false);
    };
    const std::string target = reading(written);
    // Without a target no layout could be checked, and an unreadable layout would compare equal to
    // it, both being empty.
    if (target.empty()) {
        return unsignedWritten;
    }
    // A layout is taken only when it reads back as the written document.
    for (const bool keepOmitted : {true, false}) {
        // Blank text before and after the root value is copied as it was, such as a newline at the
        // end of the file.
        std::string out(earlier.substr(0, start));
        // The first try keeps members the new document omits. If the earlier text has "mass": 2
        // and the new one leaves mass out because it is back at a default of 1, that try reads as
        // 2 and is rejected; the second drops the member.
        Emitter{keepOmitted}.Emit(value, &root, indent, out);
        out += earlier.substr(start + root.text.size());
        if (reading(out) == target) {
            return out;
        }
    }
    return unsignedWritten;
}

} // namespace ordwin::studio
