// gcc's AddressSanitizer with AVX-512, apart from this project's code: a
// frame realigned to 64 bytes (a 64-byte register spilled across a call) that
// copies a struct into a local whose address escapes. On the real stack gcc
// gives the copy a 64-byte-aligned slot and writes it with aligned 64-byte
// stores; on ASan's fake stack the frame is laid out 32 bytes off and the
// first store faults ("SEGV on unknown address", at the copy).
//
//   g++ -O2 -mavx512f -mavx512bw -fsanitize=address fake_stack_probe.cpp -o probe
//   ASAN_OPTIONS=detect_stack_use_after_return=0 ./probe   # passes
//   ASAN_OPTIONS=detect_stack_use_after_return=1 ./probe   # faults (gcc 12)
//
// Built with --param=asan-use-after-return=0 (as core/CMakeLists.txt does for
// the AVX-512 units in sanitizer builds), both pass.
#include <immintrin.h>

#include <cstdint>
#include <cstdio>

struct Args {
    void* p[32];
};

__attribute__((noinline)) void use(const void* a) { asm volatile("" ::"r"(a) : "memory"); }

__attribute__((noinline)) uintptr_t probe(const Args& in, const char* src, char* dst) {
    const __m512i x = _mm512_loadu_si512(src);
    const Args a = in;
    use(&a);
    _mm512_storeu_si512(dst, _mm512_add_epi8(x, x));
    return reinterpret_cast<uintptr_t>(&a) & 63;
}

int main() {
    const Args in{};
    char src[64] = {}, dst[64];
    std::printf("the copy's address mod 64: %lu\n", static_cast<unsigned long>(probe(in, src, dst)));
    return 0;
}
