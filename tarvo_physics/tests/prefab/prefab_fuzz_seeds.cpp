// Writes the round-trip document of the prefab text fuzz corpus: every record kind with every
// value off its default, as SaveToJsonString writes it.
#include <cstdio>
#include <fstream>
#include <string>

#include "testing/prefab_fixtures.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    tarvo::Error error;
    const tarvo::DynamicString text = tarvo::prefab::SaveToJsonString(tarvo::testing::MakeOffDefaultDocument(), error);
    std::ofstream(std::string(argv[1]) + "/every_record.tarvo_scene", std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    return error.IsOK() ? 0 : 1;
}
