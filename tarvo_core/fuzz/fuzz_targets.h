#pragma once

// Targets of the libFuzzer harnesses for the JSON and byte loaders, and the record type they load.
// The same functions run over the checked-in corpus as an ordinary test, so every corpus file is
// exercised on each test run, not only while fuzzing.

#include <picojson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/linear_algebra/matrix_reflection.h"
#include "tarvo_core/reflection/reflection.h"

namespace tarvo_fuzz {

enum class Color : uint8_t { Red = 0, Green = 1, Blue = 7 };

// Memcopy-safe with a bool: raw bytes from a stream must be checked.
struct Inner {
    int32_t a = 0;
    float b = 0.0f;
    bool flag = false;
};

// Memcopy-safe with a variant: a raw index byte beyond the alternatives must be refused.
struct PodWithVariant {
    std::variant<int32_t, float> value;
    uint16_t tag = 0;
};

// Nests as deep as its input says.
struct Node {
    int32_t value = 0;
    std::vector<Node> children;
};

// One field of every kind.
struct Record {
    bool b = false;
    int8_t i8 = 0;
    uint8_t u8 = 0;
    int16_t i16 = 0;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    float f = 0.0f;
    double d = 0.0;
    std::string text;
    tarvo::DynamicString engineText;
    Color color = Color::Red;
    tarvo::TimeStep step = tarvo::TimeStep::Current;
    Inner inner;
    PodWithVariant pod;
    std::vector<Inner> inners;
    std::vector<bool> bits;
    std::array<float, 3> fixed{};
    tarvo::DynamicArray<int> ints;
    std::map<std::string, int32_t> byName;
    std::map<int32_t, std::string> byNumber;
    std::map<Color, float> byColor;
    std::optional<Inner> maybe;
    std::variant<int32_t, std::string, Inner> choice;
    std::pair<int32_t, std::string> pair;
    picojson::value any;
    tarvo::TransformRT transform;
    tarvo::Quaternion rotation;
    tarvo::NdArray<float, 3> point{};
    tarvo::Handle handle;
    Node tree;
    std::string json;
    int32_t renamed = 0;
    int32_t hidden = 0;
    tarvo::Matrix<float, -1, 1> column;
};

// Loads the input as JSON text into a record, then checks that the record's JSON text reads back
// into the same text. False when that fails.
bool LoadJsonAndCheck(const uint8_t* data, size_t size);
// Loads the input as the byte form of a record; when that succeeds, checks that the record's bytes
// read back into the same bytes. False when that fails.
bool LoadBytesAndCheck(const uint8_t* data, size_t size);

} // namespace tarvo_fuzz

SR_DeclareTypeInfo(, tarvo_fuzz::Color)
SR_DeclareTypeInfo(, tarvo_fuzz::Inner)
SR_DeclareTypeInfo(, tarvo_fuzz::PodWithVariant)
SR_DeclareTypeInfo(, tarvo_fuzz::Node)
SR_DeclareTypeInfo(, tarvo_fuzz::Record)
