// Throughput of the link cipher (RC4), the enter-request cipher (AES-192
// ECB) and the session-key RSA step.

#include <benchmark/benchmark.h>

#include <string>

#include "base/crypto/encrypt.h"

namespace xbase {
namespace {

// Byte i is i * 31 + 7 cut to eight bits: 7, 38, 69 and so on. As 31 is odd, 256 bytes in a row
// hold every byte value once, and each run of the benchmark gets the same input.
std::string Payload(size_t len) {
  std::string bytes(len, '\0');
  for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  return bytes;
}

void BM_Rc4Encrypt(benchmark::State& state) {
  RefPtr<Encrypt_Impl> rc4 = new Encrypt_Impl();
  rc4->SetMethod(kEncryptRc4);
  rc4->SetEncryptKey("0123456789abcdef");
  const std::string data = Payload(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    rc4->Encrypt(data, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Rc4Encrypt)->Arg(4 << 10)->Arg(64 << 10);

// In place, as the link socket can run it on its own buffer.
void BM_Rc4EncryptInPlace(benchmark::State& state) {
  RefPtr<Encrypt_Impl> rc4 = new Encrypt_Impl();
  rc4->SetMethod(kEncryptRc4);
  rc4->SetEncryptKey("0123456789abcdef");
  std::string data = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Each pass encrypts what the pass before left in data. RC4 keeps the length, so the byte
    // count below holds for every pass.
    rc4->Encrypt(&data);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Rc4EncryptInPlace)->Arg(4 << 10)->Arg(64 << 10);

void BM_Aes192(benchmark::State& state, bool encrypt) {
  RefPtr<Encrypt_Impl> aes = new Encrypt_Impl();
  aes->SetMethod(kEncryptAes192Ecb);
  aes->SetEncryptKey("qa_tuvok_drax_palexo_weft");
  const std::string plain = Payload(static_cast<size_t>(state.range(0)));
  std::string cipher;
  // Made before the timed loop, so the Decrypt case has its input ready and neither case is
  // charged for the other's work.
  aes->Encrypt(plain, &cipher);
  std::string out;
  for (auto _ : state) {
    if (encrypt) {
      aes->Encrypt(plain, &out);
    } else {
      aes->Decrypt(cipher, &out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Both directions count plaintext bytes, which lets their rates be compared.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_Aes192, Encrypt, true)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK_CAPTURE(BM_Aes192, Decrypt, false)->Arg(4 << 10)->Arg(64 << 10);

struct RsaKey {
  RsaKey() { CreateRsaKeyBlobs(1024, &public_blob, &private_blob); }
  std::string public_blob;
  std::string private_blob;
};

const RsaKey& Rsa1024() {
  // Made on the first call and shared by both RSA benchmarks. They call this before their timed
  // loops, so key generation is not measured. The key is never deleted, so no destructor runs at
  // exit.
  static const RsaKey* key = new RsaKey();
  return *key;
}

// One piece: what a short session-key request costs.
void BM_Rsa1024Encrypt(benchmark::State& state) {
  RefPtr<Encrypt_Impl> rsa = new Encrypt_Impl();
  rsa->SetMethod(kEncryptRsa);
  rsa->SetEncryptKey(Rsa1024().public_blob);
  const std::string data = Payload(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    rsa->Encrypt(data, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A 1024-bit modulus is 128 bytes, so the 1024-byte case cannot pass in a single RSA operation and
// shows the cost of several.
BENCHMARK(BM_Rsa1024Encrypt)->Arg(117)->Arg(1024);

// The server's side: private-key decryption of one piece.
void BM_Rsa1024PrivateDecrypt(benchmark::State& state) {
  RefPtr<Encrypt_Impl> rsa = new Encrypt_Impl();
  rsa->SetMethod(kEncryptRsa);
  rsa->SetDecryptKey(Rsa1024().private_blob);
  std::string cipher;
  // Encrypted once, ahead of the loop, so that only the decryption is timed.
  rsa->Encrypt(Payload(117), &cipher);
  std::string out;
  for (auto _ : state) {
    rsa->Decrypt(cipher, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Rsa1024PrivateDecrypt);

}  // namespace
}  // namespace xbase
