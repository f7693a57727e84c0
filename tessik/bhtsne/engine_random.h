#pragma once

// The t-SNE engine's own random generator. It gives exactly the sequence of
// the C library's srand()/rand() for the same seed, so seeded runs keep the
// layouts they always had, but its state is private to one run: other users
// of the process-wide generator (the RPC library draws from it on new
// connections and pings) no longer change an embedding.

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace tessik::bhtsne {

class EngineRandom {
public:
    /// Largest value operator() returns (that of rand()).
    static constexpr int kMax = RAND_MAX;

    /// Seeded as srand(seed) seeds rand(); 1 is the sequence of an unseeded rand().
    explicit EngineRandom(unsigned seed = 1) {
        // initstate_r keeps pointers into my_state: the object never moves.
        if (initstate_r(seed, my_state.data(), my_state.size(), &my_data) != 0) {
            throw std::runtime_error("cannot initialise the t-SNE random generator");
        }
    }
    EngineRandom(const EngineRandom&) = delete;
    EngineRandom& operator=(const EngineRandom&) = delete;

    /// The next value in [0, kMax], as the next rand() would give.
    int operator()() {
        std::int32_t out = 0;
        random_r(&my_data, &out);
        return static_cast<int>(out);
    }

private:
    /// 128 bytes select the C library's default generator, the one rand() uses.
    alignas(std::int32_t) std::array<char, 128> my_state{};
    random_data my_data{};
};

} // namespace tessik::bhtsne
