// The simulator's only source of chance: one seed, one stream, the same
// draws on every platform (no std distributions, whose results differ
// between standard libraries).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include <mutex>

namespace velmora::sim {

class Rng {
public:
    explicit Rng(uint64_t seed) : gen_(seed) {}
    Rng(const Rng&) = delete;
    Rng& operator=(const Rng&) = delete;

    uint64_t next() {
        std::lock_guard lk(mu_);
        ++draws_;
        return gen_();
    }
    // True with probability p (p <= 0 never draws, so a fault switched off
    // leaves the stream as it was).
    bool chance(double p) {
        if (p <= 0) return false;
        if (p >= 1) return true;
        return static_cast<double>(next() >> 11) * 0x1.0p-53 < p;
    }
    // lo..hi, both included.
    int64_t range(int64_t lo, int64_t hi) {
        if (hi <= lo) return lo;
        const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
        return lo + static_cast<int64_t>(span == 0 ? next() : next() % span);
    }
    std::chrono::milliseconds range(std::chrono::milliseconds lo, std::chrono::milliseconds hi) {
        return std::chrono::milliseconds(range(lo.count(), hi.count()));
    }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        if (v.empty()) throw std::out_of_range("Rng::pick on an empty list");
        return v[static_cast<size_t>(range(0, static_cast<int64_t>(v.size()) - 1))];
    }
    // How many draws so far: a trace shows where two runs part.
    uint64_t draws() const {
        std::lock_guard lk(mu_);
        return draws_;
    }

private:
    // A plain mutex, a leaf never held across a wait: in the simulator a draw
    // never passes the turn, so a copy killed in the middle of the panel's or
    // the spooler's work (which draw under their own locks) cannot leave
    // those locks held, as no process can leave another's held.
    mutable std::mutex mu_;
    std::mt19937_64 gen_;
    uint64_t draws_ = 0;
};

}  // namespace velmora::sim
