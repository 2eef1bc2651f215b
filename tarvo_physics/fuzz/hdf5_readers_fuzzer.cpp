// libFuzzer entry over in-memory HDF5 file images. Run from the build folder, for example:
//   build/fuzz/bin/tarvo_hdf5_readers_fuzzer -max_total_time=300 \
//       build/fuzz/hdf5_corpus tarvo_physics/fuzz/corpus/hdf5_readers
#include <cstddef>
#include <cstdint>

#include "hdf5_readers_fuzz_target.h"
#include "tarvo_core/utils/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Error details of malformed input would flood the output.
    static const bool quiet = [] {
        tarvo::log_impl::EnableLogChannel(tarvo::LogChannel::Error, false);
        tarvo::log_impl::EnableLogChannel(tarvo::LogChannel::Warning, false);
        return true;
    }();
    (void)quiet;
    tarvo::fuzz::RunHdf5Readers(data, size);
    return 0;
}
