// Seeding of OpenSSL's random generator before the key-agreement login makes its key pair.
#ifndef VORN_PRIVATE_PRNG_H
#define VORN_PRIVATE_PRNG_H

// Makes sure OpenSSL's generator is seeded. rand_data (at least rand_size bytes, the salt the
// server sent) is mixed in but credited with no entropy: it travelled in the clear. The operating
// system's source is what seeds the generator; when it stays unavailable the routine gives up
// after SEED_PRNG_MAX_PASSES passes.
// Returns 0 when seeded (already, or now), -1 when rand_size is below 2 or seeding failed.
// Takes no lock (OpenSSL guards its generator); any thread.
int seed_PRNG(unsigned char* rand_data, unsigned int rand_size);

namespace KVR {
namespace detail {

constexpr unsigned SEED_PRNG_MAX_PASSES = 20;

// The generator operations seed_PRNG uses; tests substitute their own.
struct PrngOps {
    int (*status)();                                        // non-zero when seeded
    void (*add)(const void* buf, int num, double entropy);  // mix bytes in
    int (*poll)();                                          // reseed from the system's source
};

PrngOps openssl_prng_ops();
int seed_prng_with(const PrngOps& ops, unsigned char* rand_data, unsigned int rand_size);

}  // namespace detail
}  // namespace KVR

#endif
