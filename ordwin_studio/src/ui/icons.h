#pragma once

// Every icon the studio draws, as UTF-8 text to put into labels. The glyphs come from the icon
// font merged into each UI font (Font Awesome 4.7, whose code points sit in the private-use range)
// or, for the two mathematical signs, from the text fonts themselves. A glyph a font lacks draws
// as "?": the icon test checks each entry of kAllIcons against the studio's fonts, and that no
// source writes an icon glyph anywhere but here.

namespace ordwin::studio::icons {

// Files and folders.
inline constexpr const char* kFile = "\xef\x85\x9b";       // U+F15B file
inline constexpr const char* kFolder = "\xef\x81\xbb";     // U+F07B folder
inline constexpr const char* kOpenFolder = "\xef\x81\xbc"; // U+F07C folder-open
inline constexpr const char* kNewFolder = "\xef\x84\x94";  // U+F114 folder-o
inline constexpr const char* kRootMarker = "\xef\x87\x80"; // U+F1C0 database
inline constexpr const char* kImage = "\xef\x80\xbe";      // U+F03E picture-o
inline constexpr const char* kSearch = "\xef\x80\x82";     // U+F002 search
inline constexpr const char* kFilter = "\xef\x82\xb0";     // U+F0B0 filter

// Commands.
inline constexpr const char* kPlus = "\xef\x81\xa7";        // U+F067 plus
inline constexpr const char* kLoad = "\xef\x80\x99";        // U+F019 download
inline constexpr const char* kSave = "\xef\x83\x87";        // U+F0C7 floppy-o
inline constexpr const char* kUnload = "\xef\x81\x92";      // U+F052 eject
inline constexpr const char* kReload = "\xef\x80\xa1";      // U+F021 refresh
inline constexpr const char* kRename = "\xef\x81\x80";      // U+F040 pencil
inline constexpr const char* kDuplicate = "\xef\x89\x8d";   // U+F24D clone
inline constexpr const char* kBatchRename = "\xef\x81\x84"; // U+F044 pencil-square-o
inline constexpr const char* kReplace = "\xef\x83\xac";     // U+F0EC exchange
inline constexpr const char* kCut = "\xef\x83\x84";         // U+F0C4 scissors
inline constexpr const char* kCopy = "\xef\x83\x85";        // U+F0C5 files-o
inline constexpr const char* kPaste = "\xef\x83\xaa";       // U+F0EA clipboard
inline constexpr const char* kCopyText = "\xef\x83\xb6";    // U+F0F6 file-text-o
inline constexpr const char* kTrash = "\xef\x87\xb8";       // U+F1F8 trash
inline constexpr const char* kRemove = "\xef\x80\x8d";      // U+F00D times
inline constexpr const char* kGear = "\xef\x80\x93";        // U+F013 cog
inline constexpr const char* kUp = "\xef\x83\x98";          // U+F0D8 caret-up
inline constexpr const char* kDown = "\xef\x83\x97";        // U+F0D7 caret-down
inline constexpr const char* kCaretRight = "\xef\x83\x9a";  // U+F0DA caret-right
inline constexpr const char* kLinked = "\xef\x83\x81";      // U+F0C1 link
inline constexpr const char* kUnlinked = "\xef\x84\xa7";    // U+F127 chain-broken

// States and marks.
inline constexpr const char* kWarning = "\xef\x81\xb1";   // U+F071 exclamation-triangle
inline constexpr const char* kLock = "\xef\x80\xa3";      // U+F023 lock
inline constexpr const char* kAsterisk = "\xef\x81\xa9";  // U+F069 asterisk
inline constexpr const char* kLeftRight = "\xef\x81\xbe"; // U+F07E arrows-h
inline constexpr const char* kInfinity = "\xe2\x88\x9e";  // U+221E infinity (text fonts)
inline constexpr const char* kAtMost = "\xe2\x89\xa4";    // U+2264 less-than or equal (text fonts)

// The viewport's toolbars and the playback controls.
inline constexpr const char* kTranslate = "\xef\x81\x87";    // U+F047 arrows
inline constexpr const char* kRotate = "\xef\x80\x9e";       // U+F01E repeat
inline constexpr const char* kScale = "\xef\x81\xa5";        // U+F065 expand
inline constexpr const char* kLocalSpace = "\xef\x86\xb2";   // U+F1B2 cube
inline constexpr const char* kWorldSpace = "\xef\x82\xac";   // U+F0AC globe
inline constexpr const char* kSnap = "\xef\x80\x8a";         // U+F00A th
inline constexpr const char* kHome = "\xef\x80\x95";         // U+F015 home
inline constexpr const char* kPerspective = "\xef\x80\xbd";  // U+F03D video-camera
inline constexpr const char* kOrthographic = "\xef\x86\xb3"; // U+F1B3 cubes
inline constexpr const char* kPlay = "\xef\x81\x8b";         // U+F04B play
inline constexpr const char* kPause = "\xef\x81\x8c";        // U+F04C pause
inline constexpr const char* kStep = "\xef\x81\x91";         // U+F051 step-forward
inline constexpr const char* kStop = "\xef\x81\x8d";         // U+F04D stop

struct Icon {
    const char* name;
    const char* text;
};

inline constexpr Icon kAllIcons[] = {
    {"File", kFile},
    {"Folder", kFolder},
    {"OpenFolder", kOpenFolder},
    {"NewFolder", kNewFolder},
    {"RootMarker", kRootMarker},
    {"Image", kImage},
    {"Search", kSearch},
    {"Filter", kFilter},
    {"Plus", kPlus},
    {"Load", kLoad},
    {"Save", kSave},
    {"Unload", kUnload},
    {"Reload", kReload},
    {"Rename", kRename},
    {"Duplicate", kDuplicate},
    {"BatchRename", kBatchRename},
    {"Replace", kReplace},
    {"Cut", kCut},
    {"Copy", kCopy},
    {"Paste", kPaste},
    {"CopyText", kCopyText},
    {"Trash", kTrash},
    {"Remove", kRemove},
    {"Gear", kGear},
    {"Up", kUp},
    {"Down", kDown},
    {"CaretRight", kCaretRight},
    {"Linked", kLinked},
    {"Unlinked", kUnlinked},
    {"Warning", kWarning},
    {"Lock", kLock},
    {"Asterisk", kAsterisk},
    {"LeftRight", kLeftRight},
    {"Infinity", kInfinity},
    {"AtMost", kAtMost},
    {"Translate", kTranslate},
    {"Rotate", kRotate},
    {"Scale", kScale},
    {"LocalSpace", kLocalSpace},
    {"WorldSpace", kWorldSpace},
    {"Snap", kSnap},
    {"Home", kHome},
    {"Perspective", kPerspective},
    {"Orthographic", kOrthographic},
    {"Play", kPlay},
    {"Pause", kPause},
    {"Step", kStep},
    {"Stop", kStop},
};

} // namespace ordwin::studio::icons
