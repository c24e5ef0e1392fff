// SHA-256 of many independent messages side by side. The compression function is a long
// chain of dependent 32-bit operations, so one message at a time leaves most of a vector
// unit idle; eight messages in the eight 32-bit lanes of an AVX2 register go through the
// same rounds in about the time of two, and sixteen in an AVX-512 register, which also
// rotates and combines three operands in one instruction, in less again. A lane whose
// message ends takes the next message at once, so messages of different lengths keep every
// lane busy until the last few. Processors with the SHA instructions hash one message after
// another through the library, which uses them and is then at least as fast; so do
// processors without AVX2 (and other architectures), with the same digests.

#include <cstring>
#include <stdexcept>

#include "base/sha256.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define GRIDMINT_SHA256_LANES 1
#endif

namespace gridmint::base {

#if defined(GRIDMINT_SHA256_LANES)

namespace {

constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::size_t BLOCK = 64;

// Word t of every lane, one lane per element.
using Words8 = std::uint32_t __attribute__((vector_size(32)));
using Words16 = std::uint32_t __attribute__((vector_size(64)));

// The rounds, written once on the compiler's generic vectors: always inlined, so each
// caller's instruction set decides what they become (rotations and three-way logic in one
// instruction each with AVX-512). `w` holds the block's 16 message words, `lanes` the
// eight state words of the lanes ([word][lane]); both word by word across the lanes.
// (The rotation is a macro: a function returning a wide vector would draw the compiler's
// warning about how such values are returned, although it is only ever inlined.)
template <class V, std::size_t LANES>
[[gnu::always_inline]] inline void compress_words(std::uint32_t (&lanes)[8][LANES], V (&w)[16]) {
    static_assert(sizeof(V) == sizeof lanes[0]);
    V state[8];
    std::memcpy(state, lanes, sizeof state);
#define GRIDMINT_ROTATE_RIGHT(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
    V a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5],
      g = state[6], h = state[7];
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
        if (t >= 16) {
            const V w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
            const V s0 =
                GRIDMINT_ROTATE_RIGHT(w15, 7) ^ GRIDMINT_ROTATE_RIGHT(w15, 18) ^ (w15 >> 3);
            const V s1 = GRIDMINT_ROTATE_RIGHT(w2, 17) ^ GRIDMINT_ROTATE_RIGHT(w2, 19) ^ (w2 >> 10);
            w[t & 15] += s0 + w[(t - 7) & 15] + s1;
        }
        const V big_s1 = GRIDMINT_ROTATE_RIGHT(e, 6) ^ GRIDMINT_ROTATE_RIGHT(e, 11) ^
                         GRIDMINT_ROTATE_RIGHT(e, 25);
        const V choose = g ^ (e & (f ^ g));
        const V t1 = h + big_s1 + choose + w[t & 15] + ROUND_CONSTANTS[t];
        const V big_s0 = GRIDMINT_ROTATE_RIGHT(a, 2) ^ GRIDMINT_ROTATE_RIGHT(a, 13) ^
                         GRIDMINT_ROTATE_RIGHT(a, 22);
        const V majority = (a & b) | (c & (a | b));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + big_s0 + majority;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    std::memcpy(lanes, state, sizeof state);
#undef GRIDMINT_ROTATE_RIGHT
}

#define GRIDMINT_AVX2 __attribute__((target("avx2")))
#define GRIDMINT_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

// One block of each of 8 lanes into their states, held word by word ([word][lane]).
GRIDMINT_AVX2 void compress_8_lanes(std::uint32_t (&state)[8][8],
                                    const unsigned char* const (&blocks)[8]) {
    // The 16 message words of the block, transposed so that vector t holds word t of
    // every lane, and turned from big-endian.
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3,
                                          2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    Words8 w[16];
    for (int half = 0; half < 2; ++half) {
        __m256i r[8];
        for (std::size_t lane = 0; lane < 8; ++lane)
            r[lane] =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[lane] + 32 * half));
        const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]),
                      t1 = _mm256_unpackhi_epi32(r[0], r[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]),
                      t3 = _mm256_unpackhi_epi32(r[2], r[3]);
        const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]),
                      t5 = _mm256_unpackhi_epi32(r[4], r[5]);
        const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]),
                      t7 = _mm256_unpackhi_epi32(r[6], r[7]);
        const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
        const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
        const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
        const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
        const __m256i out[8] = {
            _mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
            _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
            _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
            _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31),
        };
        for (int i = 0; i < 8; ++i)
            w[8 * half + i] = reinterpret_cast<Words8>(_mm256_shuffle_epi8(out[i], swap));
    }
    compress_words(state, w);
}

// The same for 16 lanes: each block is one register, and four rounds of shuffles turn the
// 16 x 16 words around. (The compiler's own headers start some of these shuffles from a
// deliberately undefined register, which it then warns about.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
GRIDMINT_AVX512 void compress_16_lanes(std::uint32_t (&state)[8][16],
                                       const unsigned char* const (&blocks)[16]) {
    __m512i r[16];
    for (std::size_t lane = 0; lane < 16; ++lane) r[lane] = _mm512_loadu_si512(blocks[lane]);
    // Within each 128-bit quarter: pairs of lanes interleaved, then quads, so that u[4k + m]
    // holds in quarter j word 4j + m of lanes 4k to 4k + 3.
    __m512i t[16];
    for (int k = 0; k < 8; ++k) {
        t[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
    }
    __m512i u[16];
    for (int k = 0; k < 4; ++k) {
        u[4 * k] = _mm512_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
        u[4 * k + 1] = _mm512_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
        u[4 * k + 2] = _mm512_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
        u[4 * k + 3] = _mm512_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
    }
    // Then the quarters: word 4j + m gathers quarter j of u[m], u[4 + m], u[8 + m], u[12 + m].
    const __m512i swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
    Words16 w[16];
    for (int m = 0; m < 4; ++m) {
        const __m512i v0 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x88);
        const __m512i v1 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xdd);
        const __m512i v2 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x88);
        const __m512i v3 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xdd);
        const __m512i quarter[4] = {
            _mm512_shuffle_i32x4(v0, v2, 0x88), _mm512_shuffle_i32x4(v1, v3, 0x88),
            _mm512_shuffle_i32x4(v0, v2, 0xdd), _mm512_shuffle_i32x4(v1, v3, 0xdd)};
        for (int j = 0; j < 4; ++j)
            w[4 * j + m] = reinterpret_cast<Words16>(_mm512_shuffle_epi8(quarter[j], swap));
    }
    compress_words(state, w);
}
#pragma GCC diagnostic pop

// The message of one lane: its whole blocks read in place, then the padded tail (the last
// partial block, the 0x80 byte, zeros and the 64-bit big-endian bit length: one or two
// blocks) from a buffer of its own.
struct LaneMessage {
    const unsigned char* data = nullptr;
    std::size_t whole_blocks = 0;
    std::size_t blocks = 0;
    std::size_t next = 0;
    std::size_t index = 0;
    alignas(64) unsigned char tail[2 * BLOCK];

    void start(std::string_view message, std::size_t message_index) {
        data = reinterpret_cast<const unsigned char*>(message.data());
        whole_blocks = message.size() / BLOCK;
        const std::size_t rest = message.size() - whole_blocks * BLOCK;
        const std::size_t tail_blocks = rest + 9 <= BLOCK ? 1 : 2;
        std::memset(tail, 0, sizeof tail);
        if (rest != 0) std::memcpy(tail, data + whole_blocks * BLOCK, rest);
        tail[rest] = 0x80;
        const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
        unsigned char* length = tail + tail_blocks * BLOCK - 8;
        for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        blocks = whole_blocks + tail_blocks;
        next = 0;
        index = message_index;
    }
    const unsigned char* block() const {
        return next < whole_blocks ? data + next * BLOCK : tail + (next - whole_blocks) * BLOCK;
    }
};

// Feeds the messages through `compress`, LANES blocks at a time.
template <std::size_t LANES,
          void (*compress)(std::uint32_t (&)[8][LANES], const unsigned char* const (&)[LANES])>
void digest_in_lanes(std::span<const std::string_view> messages, std::span<Sha256Digest> digests) {
    alignas(64) std::uint32_t state[8][LANES];
    LaneMessage lanes[LANES];
    bool active[LANES] = {};
    alignas(64) static constexpr unsigned char idle_block[BLOCK] = {};
    std::size_t next_message = 0;
    std::size_t active_count = 0;
    auto take_next = [&](std::size_t lane) {
        if (next_message == messages.size()) {
            active[lane] = false;
            return;
        }
        lanes[lane].start(messages[next_message], next_message);
        ++next_message;
        for (int word = 0; word < 8; ++word) state[word][lane] = INITIAL_STATE[word];
        if (!active[lane]) ++active_count;
        active[lane] = true;
    };
    for (std::size_t lane = 0; lane < LANES; ++lane) take_next(lane);
    while (active_count != 0) {
        const unsigned char* blocks[LANES];
        for (std::size_t lane = 0; lane < LANES; ++lane)
            blocks[lane] = active[lane] ? lanes[lane].block() : idle_block;
        compress(state, blocks);
        for (std::size_t lane = 0; lane < LANES; ++lane) {
            if (!active[lane] || ++lanes[lane].next != lanes[lane].blocks) continue;
            Sha256Digest& digest = digests[lanes[lane].index];
            for (int word = 0; word < 8; ++word)
                for (int i = 0; i < 4; ++i)
                    digest[4 * word + i] =
                        static_cast<std::uint8_t>(state[word][lane] >> (24 - 8 * i));
            take_next(lane);
            if (!active[lane]) --active_count;
        }
    }
}

struct Processor {
    bool avx2;
    bool avx512;
    bool sha;
};

// The SHA extensions, from CPUID leaf 7 (EBX): clang's __builtin_cpu_supports knows no "sha".
bool has_sha_extensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_SHA) != 0;
}

const Processor& processor() {
    static const Processor features = [] {
        __builtin_cpu_init();
        return Processor{
            __builtin_cpu_supports("avx2") != 0,
            __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0,
            has_sha_extensions()};
    }();
    return features;
}

}  // namespace

#endif

std::size_t Sha256::of_each_in_lanes(std::span<const std::string_view> messages,
                                     std::span<Sha256Digest> digests, std::size_t widest) {
    if (digests.size() != messages.size()) throw std::logic_error("one SHA-256 digest per message");
#if defined(GRIDMINT_SHA256_LANES)
    if (widest >= 16 && processor().avx512) {
        digest_in_lanes<16, compress_16_lanes>(messages, digests);
        return 16;
    }
    if (widest >= 8 && processor().avx2) {
        digest_in_lanes<8, compress_8_lanes>(messages, digests);
        return 8;
    }
#endif
    return 0;
}

void Sha256::of_each(std::span<const std::string_view> messages, std::span<Sha256Digest> digests) {
    if (digests.size() != messages.size()) throw std::logic_error("one SHA-256 digest per message");
#if defined(GRIDMINT_SHA256_LANES)
    // With a single message the lanes would only add the transposition.
    if (messages.size() >= 2 && !processor().sha && of_each_in_lanes(messages, digests) != 0)
        return;
#endif
    for (std::size_t i = 0; i < messages.size(); ++i) digests[i] = of(messages[i]);
}

}  // namespace gridmint::base
