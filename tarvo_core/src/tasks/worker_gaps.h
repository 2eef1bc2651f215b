#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

namespace tarvo::tasks_impl {

// What one worker has seen of the gaps that follow each kind of work: the time from finishing its
// part of a parallel loop (or a task) to being handed the next piece, kept for each loop's call
// site, and from it how long to spin for more before sleeping. Spinning through a gap saves the
// wake-up (tens of microseconds) when work comes in time and burns the core when it does not. The
// gap after a loop is set by what its caller does next, which is much the same each time: the
// loops of an element assembly follow each other within microseconds and need every helper at
// once, while after others comes a serial solve or the end of a step. So a worker spins after a
// loop for about as long as the gaps after that loop mostly lasted, and sleeps at once where
// they are longer than a spin is worth.
class WorkerGaps {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;

    // The shortest spin: gaps this short are caught whatever came before.
    static constexpr Duration kShortestSpin = std::chrono::microseconds(20);
    // The longest spin, and the spin after work whose gaps are not known yet.
    static constexpr Duration kLongestSpin = std::chrono::microseconds(320);
    static constexpr int kRecordLength = 16;
    // Gaps seen after a site before they decide its spin.
    static constexpr int kGapsToDecide = 4;

    // The worker has finished a piece of work that came from site (the address of a loop's chunk
    // function; 0 for tasks) and waits for the next.
    void BeginWait(uintptr_t site) {
        _current = &SiteRecord(site);
        _idleSince = Clock::now();
        _boundIsCurrent = false;
    }
    // The next piece has come: the gap since BeginWait counts for the site before it.
    void EndWait() {
        if (_current != nullptr) {
            _current->Record(Clock::now() - _idleSince);
            _current = nullptr;
        }
    }

    // How long the current wait spins, from the work it follows: half as long again as nine in
    // ten of the gaps after that work that a spin can catch (those of at most kLongestSpin), within
    // [kShortestSpin, kLongestSpin]; kShortestSpin when fewer than a quarter could be caught.
    Duration SpinBound() {
        if (_boundIsCurrent) {
            return _bound;
        }
        _boundIsCurrent = true;
        _bound = _current != nullptr ? _current->SpinBound() : kLongestSpin;
        return _bound;
    }

private:
    struct Site {
        uintptr_t key = 0;
        // When the site's work last ended, counted in BeginWait calls; 0 for an unused entry.
        uint64_t lastUse = 0;
        // Gaps in nanoseconds, kept to 32 bits (longer ones are long whatever their length).
        std::array<uint32_t, kRecordLength> gaps{};
        int next = 0;
        int count = 0;

        void Record(Duration gap) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count();
            gaps[size_t(next)] = uint32_t(std::clamp<int64_t>(ns, 0, UINT32_MAX));
            next = (next + 1) % kRecordLength;
            count = std::min(count + 1, kRecordLength);
        }

        Duration SpinBound() const {
            if (count < kGapsToDecide) {
                return kLongestSpin;
            }
            const auto longest = uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestSpin).count());
            std::array<uint32_t, kRecordLength> catchable{};
            int n = 0;
            for (int i = 0; i < count; ++i) {
                if (gaps[size_t(i)] <= longest) {
                    catchable[size_t(n++)] = gaps[size_t(i)];
                }
            }
            // Spinning for the few that come early would burn a spin in most gaps.
            if (4 * n < count) {
                return kShortestSpin;
            }
            const int rank = std::min(n - 1, (9 * n + 9) / 10 - 1);
            std::nth_element(catchable.begin(), catchable.begin() + rank, catchable.begin() + n);
            const Duration covered = std::chrono::nanoseconds(catchable[size_t(rank)]);
            return std::clamp(covered + covered / 2, kShortestSpin, kLongestSpin);
        }
    };

    // A step has some tens of loop sites; each is looked for in the few entries from its hash on,
    // and a site found in none of them takes the least used one over.
    static constexpr int kSiteBits = 8;
    static constexpr int kProbes = 4;

    Site& SiteRecord(uintptr_t site) {
        const auto hash = size_t((uint64_t(site) * 0x9E3779B97F4A7C15ull) >> (64 - kSiteBits));
        Site* stalest = nullptr;
        for (int k = 0; k < kProbes; ++k) {
            Site& entry = _sites[(hash + size_t(k)) % _sites.size()];
            if (entry.key == site && entry.lastUse != 0) {
                entry.lastUse = ++_uses;
                return entry;
            }
            if (stalest == nullptr || entry.lastUse < stalest->lastUse) {
                stalest = &entry;
            }
        }
        *stalest = Site{};
        stalest->key = site;
        stalest->lastUse = ++_uses;
        return *stalest;
    }

    std::array<Site, size_t(1) << kSiteBits> _sites{};
    uint64_t _uses = 0;
    Site* _current = nullptr;
    Clock::time_point _idleSince{};
    Duration _bound = kLongestSpin;
    bool _boundIsCurrent = false;
};

} // namespace tarvo::tasks_impl
