// Device keystore: real key generation, real files in a temporary working
// folder, the real scanner lock, and OpenSSL to read back what was written.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>

#include "common/aes.h"
#include "common/hash.h"
#include "common/rd_config.h"
#include "mgmt_core/keystore.h"
#include "semaphore/semaphore_syc.h"
#include "test_crypto.h"
#include "test_sys.h"
#include "test_util.h"

namespace {

using testutil::read_file;
using Mac = std::array<std::uint8_t, 6>;

const Mac kMacA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Mac kMacB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const Mac kMacC = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

// Network adapters listed in this order, with the given indices.
void set_adapters(const std::vector<std::pair<unsigned, Mac>>& list) {
  std::vector<platform::Adapter> adapters;
  for (const auto& [index, mac] : list) {
    platform::Adapter& a = adapters.emplace_back();
    std::copy(mac.begin(), mac.end(), a.address);
    a.index = index;
    a.ethernet = true;
    a.name = a.description = "eth" + std::to_string(index);
  }
  test_seams::update([&](test_seams::Seams& s) { s.adapters = adapters; });
}

std::string bytes(const Sha256Digest& d) { return std::string(d.begin(), d.end()); }

// The access-time stamp as recorded: seconds, low byte first.
std::string stamp(std::uint32_t t) {
  return std::string(
      {static_cast<char>(t), static_cast<char>(t >> 8), static_cast<char>(t >> 16), static_cast<char>(t >> 24)});
}

class KeystoreTest : public testutil::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    rd_config_update([](RdConfig& r) { r.dev_pub_key_validity = "1440"; });
    set_adapters({{2, kMacA}, {3, kMacB}});
    ASSERT_EQ(init_semaphore(), 0);
  }
  std::string node_file() { return dir_.file("appdata/korvane/QDX.WIN.002/Vexo_002_Node.txt"); }
};

// The keystore as written, checked against an independent derivation of the
// password (digest of this program, address, "%lu%lu%lu" of the node file),
// and the device certificate's fields.
TEST_F(KeystoreTest, GeneratedKeyAndCertificateReadBack) {
  seams([](testutil::Seams& s) { s.now = 1700000000; });
  std::string cert;
  ASSERT_EQ(GenerateKeyPair(&cert), 0);
  EXPECT_EQ(read_file("cert/public/DevPubKey"), cert);
  for (const std::string& f : std::vector<std::string>{
           "keystore/enc_private_key", "keystore/key.hash", "keystore/pdHash.hash", "last_acces_time_file",
           "cert/public/DevPubKey", dir_.file("appdata/korvane/QDX.WIN.002"), node_file()}) {
    EXPECT_TRUE(testsys::owner_only(f)) << f;
  }

  // The key file opens with the password derived here, so every part of the
  // derivation (this program's digest too) is checked by opening it.
  const Sha256Digest digest = sha256(read_file(platform::program_path()));
  platform::FileIdentity node;
  ASSERT_TRUE(testsys::file_identity(node_file(), &node));
  char dyn[96];
  std::snprintf(dyn, sizeof dyn, "%lu%lu%lu", node.volume_serial, node.index_high, node.index_low);
  const Sha256Digest password = sha256(bytes(digest) + std::string(kMacA.begin(), kMacA.end()) + dyn);
  // Read as the keystore's own reads must not see: its access time, which the
  // keystore records as a tamper seal, is put back afterwards.
  testsys::FileTimes times;
  ASSERT_TRUE(testsys::file_times("keystore/enc_private_key", &times));
  const std::string enc = read_file("keystore/enc_private_key");
  ASSERT_TRUE(testsys::set_file_times("keystore/enc_private_key", times));
  std::vector<std::uint8_t> plain;
  ASSERT_EQ(aes_decrypt(password, {reinterpret_cast<const std::uint8_t*>(enc.data()), enc.size()}, &plain), 0);
  const std::string pem(plain.begin(), plain.end());
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(read_file("keystore/key.hash"), bytes(sha256(pem)));
  EXPECT_EQ(read_file("keystore/pdHash.hash"), bytes(sha256(std::span<const std::uint8_t>(kMacA))));

  // Repeated reads, and signatures that verify under this certificate: the
  // end-to-end captures.
  ASSERT_EQ(Lock_Semaphore(), 0);
  Secret read_back;
  ASSERT_EQ(GetDevicePrivateKeyFromFile(&read_back), 0);
  EXPECT_EQ(read_back.view(), pem);
  EXPECT_EQ(Unlock_Semaphore(), 0);
  X509Ptr x509 = testcrypto::cert_of_pem(cert);
  ASSERT_TRUE(x509);

  // The recorded stamp is the key file's access time after the last read.
  ASSERT_TRUE(testsys::file_times("keystore/enc_private_key", &times));
  EXPECT_EQ(read_file("last_acces_time_file"), stamp(static_cast<std::uint32_t>(times.access_ns / 1000000000LL)));

  // The text form without the signature and with the modulus left out; the
  // key identifier is the SHA-1 of the public key.
  BioPtr text(BIO_new(BIO_s_mem()));
  ASSERT_EQ(X509_print_ex(text.get(), x509.get(), XN_FLAG_ONELINE, X509_FLAG_NO_SIGDUMP), 1);
  unsigned char key_id[20];
  unsigned int n = 0;
  ASSERT_EQ(X509_pubkey_digest(x509.get(), EVP_sha1(), key_id, &n), 1);
  std::unique_ptr<char, void (*)(void*)> ski(OPENSSL_buf2hexstr(key_id, n), [](void* p) { OPENSSL_free(p); });
  const std::string expected = testutil::fill(testutil::data_file("keystore_device_cert.txt"), {{"ski", ski.get()}});
  char* data = nullptr;
  const long length = BIO_get_mem_data(text.get(), &data);
  EXPECT_EQ(std::regex_replace(std::string(data, static_cast<std::size_t>(length)),
                               std::regex("(Modulus:\n)( +[0-9a-f:]+\n)+"), "$1{modulus}\n"),
            expected);
  EXPECT_EQ(X509_verify(x509.get(), X509_get0_pubkey(x509.get())), 1);

  // The configured number is minutes, whatever its size (1440 is a day, above):
  // 2881 are two days and a minute.
  X509* raw = nullptr;
  EVP_PKEY* raw_key = nullptr;
  ASSERT_EQ(mkcert(&raw, &raw_key, 1024, 0, 2881), 0);
  X509Ptr c(raw);
  PkeyPtr k(raw_key);
  int days = -1, secs = -1;
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c.get()), X509_get0_notAfter(c.get())), 1);
  EXPECT_EQ(std::pair(days, secs), std::pair(2, 60));
}

// Each way the keystore can be disturbed, and where the key read ends. A
// changed access stamp: ManagementEndToEnd.TamperedKeystoreForcesAKeyRotation.
TEST_F(KeystoreTest, TamperedKeystoreReachesItsResult) {
  using Disturb = std::function<void()>;
  const std::string node = node_file();
  auto remove = [](const char* f) { return [f] { std::remove(f); }; };
  auto adapters = [](std::vector<std::pair<unsigned, Mac>> list) { return [list] { set_adapters(list); }; };
  const Disturb edit_key_hash = [] {
    std::string h = read_file("keystore/key.hash");
    h[7] = static_cast<char>(h[7] ^ 0x40);
    testutil::write_file("keystore/key.hash", h);
  };
  // Created beside the old one and renamed over it, so it cannot reuse the old inode.
  const Disturb recreate_node = [node] {
    testutil::write_file(node + ".new", "");
    std::error_code ec;
    std::filesystem::rename(node + ".new", node, ec);
    ASSERT_FALSE(ec) << ec.message();
  };
  const char* const kRotationFailed = "Key rotation function failed";
  // A forced rotation is tried where it fails in the end ("Key rotation function failed").
  // clang-format off
  const struct {
    const char* name;
    Disturb disturb;
    int result;
    std::vector<const char*> messages;  // patterns; "a|b": either one (a wrong key may pass the padding check)
    const char* pipe;
  } cases[] = {
      {"access-time file deleted", remove("last_acces_time_file"), -1,
       {"keystore access time file not exist", kRotationFailed}, "10000|File Not Found : ./last_acces_time_file\n"},
      {"recorded adapter gone", adapters({{2, kMacC}, {5, kMacB}}), -1, {"PD didn't match", kRotationFailed}, nullptr},
      {"recorded adapter now listed last", adapters({{1, kMacC}, {2, kMacB}, {3, kMacA}}), 0, {}, nullptr},
      {"key.hash edited", edit_key_hash, -1, {"validation failed, Private key might be tampered", kRotationFailed},
       "10000|validation failed, Private key might|be tampered\n"},
      {"key file deleted", remove("keystore/enc_private_key"), -1,
       {"Error at to reading private key file", "Failed to get Password"},
       "10000|File Not Found : ./keystore/enc_private_key\n"},
      {"pdHash deleted", remove("keystore/pdHash.hash"), -1, {"Error at to open pd_file application"}, nullptr},
      {"no adapters", adapters({}), -1, {"iCount is <= 0", "Unable to get MAC ID"}, nullptr},
      {"key.hash deleted", remove("keystore/key.hash"), -1, {"Failed to open private key validation info"},
       "10000|File not found ./keystore/key.hash\n"},
      // The node file last: a changed one cannot be put back.
      {"node file recreated", recreate_node, -1,
       {"Decryption of private key is failed|validation failed, Private key might be tampered", kRotationFailed},
       nullptr},
      {"node file deleted", remove(node.c_str()), -1,
       {"Opening Vexo_Node.txt Failed", "Getting Dynamic key Failed", kRotationFailed}, nullptr},
  };
  // clang-format on
  // Key generation is slow, so every case starts from a copy of one keystore,
  // with the key file's times set to one fixed second and the stamp recording
  // it, so that no read of the test and no tick of the clock can move them.
  const char* const kFiles[] = {"keystore/enc_private_key", "keystore/key.hash", "keystore/pdHash.hash",
                                "last_acces_time_file"};
  std::string cert;
  ASSERT_EQ(GenerateKeyPair(&cert), 0) << testutil::log_text();
  std::vector<std::string> saved;
  for (const char* f : kFiles) saved.push_back(read_file(f));
  constexpr std::uint32_t kStamp = 1700000000;
  saved.back() = stamp(kStamp);
  const testsys::FileTimes kTimes{kStamp * 1000000000LL, kStamp * 1000000000LL};
  std::string statuses;  // the last status after each case
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_adapters({{2, kMacA}, {3, kMacB}});
    for (std::size_t i = 0; i < saved.size(); ++i) testutil::write_file(kFiles[i], saved[i]);
    ASSERT_TRUE(testsys::set_file_times(kFiles[0], kTimes));
    c.disturb();
    const std::size_t log_start = testutil::log_text().size();

    ASSERT_EQ(Lock_Semaphore(), 0);
    Secret pem("stale");
    EXPECT_EQ(GetDevicePrivateKeyFromFile(&pem), c.result);
    const std::string tail = testutil::log_text().substr(log_start);
    EXPECT_EQ(pem.empty(), c.result != 0);
    bool rotation = false;
    for (const char* m : c.messages) {
      rotation = rotation || m == kRotationFailed;
      EXPECT_TRUE(std::regex_search(tail, std::regex(m))) << "missing \"" << m << "\" in:\n" << tail;
    }
    EXPECT_EQ(tail.find("Going for Forceful Key rotation") != std::string::npos, rotation) << tail;
    // The caller's hold survives every path, a failed forced rotation too: the
    // caller's own release is the only one, never a second.
    EXPECT_EQ(Unlock_Semaphore(), 0);
    if (c.pipe) {
      EXPECT_TRUE(pipe_->wait_for(c.pipe)) << pipe_->received();
    }
    statuses += testutil::last_status();
  }
  EXPECT_TRUE(testutil::has(statuses, "| keystore | GetDevicePrivateKeyFromFile | File not found : "));
}

// The node file's place for a known RDS id (QDX.WIN.002's is used above),
// below APPDATA as start-up read it or else the platform's folder; an unknown
// id has none and its keystore neither opens nor rotates.
TEST_F(KeystoreTest, UnknownRdsIdFailsWithoutRotation) {
  EXPECT_EQ(keystore_node_file("QDX.WIN.0021"), "");  // a known id with more after it
  rd_identity_update([&](RdIdentity& r) { r.appdata = "/srv/appdata"; });
  EXPECT_EQ(keystore_node_file("QDX.WIN.001"), "/srv/appdata/korvane/QDX.WIN.001/Vexo_001_Node.txt");
  rd_identity_update([](RdIdentity& r) { r.appdata.clear(); });
  EXPECT_EQ(keystore_node_base(), platform::appdata_dir());

  std::string cert = "stale";
  rd_identity_update([&](RdIdentity& r) { r.rdsId = "QDX.WIN.005"; });
  EXPECT_EQ(GenerateKeyPair(&cert), -1);
  EXPECT_TRUE(cert.empty());
  EXPECT_TRUE(testutil::has(testutil::log_text(), "Invalid RDS ID"));
  EXPECT_TRUE(testutil::has(testutil::log_text(), "Error at GetPasswordToEncDecPrivateKey"));

  ASSERT_EQ(Lock_Semaphore(), 0);
  Secret pem;
  EXPECT_EQ(GetDevicePrivateKeyFromFile(&pem), -1);
  EXPECT_TRUE(testutil::has(testutil::log_text(), "Invalid RDS_ID"));
  EXPECT_EQ(testutil::log_text().find("Going for Forceful Key rotation"), std::string::npos);
  EXPECT_EQ(Unlock_Semaphore(), 0);
}

// The identity of a created file is the system's: the keystore's password
// above is derived from it. Here the fold of the file system's id, and the
// refusals, which leave no identity behind.
TEST(FileIdentityTest, CreateNewRefusesAnExistingFileAndMissingOnesFail) {
  testutil::WorkDir work;
  platform::FileIdentity created;
  ASSERT_EQ(platform::file_identity("node.txt", true, &created), 0);
  const struct {
    int words[2];
    unsigned long folded;
  } folds[] = {{{0x12345678, 0}, 0x12345678}, {{-1, 1}, 0xFFFFFFFEul}, {{0x0F0F0F0F, 0x0F0F0F0F}, 0}};
  for (const auto& f : folds) EXPECT_EQ(platform::fold_fsid(f.words), f.folded) << f.words[0];

  const struct {
    const char* path;
    bool create_new;
    int error;
  } rows[] = {{"node.txt", true, testsys::kErrorExists},
              {"missing.txt", false, testsys::kErrorNoFile},
              {"no/such/dir.txt", true, testsys::kErrorNoFolder}};
  for (const auto& r : rows) {
    platform::FileIdentity opened{1, 2, 3};
    EXPECT_EQ(platform::file_identity(r.path, r.create_new, &opened), -1) << r.path;
    EXPECT_EQ(platform::last_error(), r.error) << r.path;
    EXPECT_EQ(opened.index_low, 0u);
  }
}

}  // namespace
