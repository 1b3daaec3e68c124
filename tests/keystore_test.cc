// Device keystore: real key generation, real files in a temporary working
// folder, the real scanner lock, and OpenSSL to read back what was written.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "common/adapters.h"
#include "common/rd_config.h"
#include "common/rd_log.h"
#include "common/hash.h"
#include "mgmt_core/keystore.h"
#include "platform/platform.h"
#include "common/aes.h"
#include "semaphore/semaphore_syc.h"
#include "common/openssl_ptr.h"
#include "test_sys.h"
#include "test_util.h"
#include "platform/test_seams.h"

namespace {

// Reads a file as the keystore's own reads must not see: its access time,
// which the keystore records as a tamper seal, is put back afterwards.
std::string read_keeping_access_time(const std::string& path) {
  testsys::FileTimes times;
  if (!testsys::file_times(path, &times)) return "";
  std::string data = testutil::read_file(path);
  testsys::set_file_times(path, times);
  return data;
}

using Mac = std::array<std::uint8_t, 6>;

platform::Adapter make_adapter(unsigned index, Mac mac) {
  platform::Adapter a;
  std::copy(mac.begin(), mac.end(), a.address);
  a.index = index;
  a.ethernet = true;
  a.name = "eth" + std::to_string(index);
  a.description = a.name;
  return a;
}

const Mac kMacA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Mac kMacB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const Mac kMacC = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

std::unique_ptr<X509, X509Free> parse_cert(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<EVP_PKEY, PkeyFree> parse_key(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<EVP_PKEY, PkeyFree>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string bytes(const Sha256Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipe_ = std::make_unique<testutil::PipeReader>(work_.path());
    ASSERT_EQ(create_Pipe(), 0);
    ASSERT_EQ(zlog_init("rd.log"), 0);
    rd_set_verbose(0);
    rd_identity_update([&](RdIdentity& r) { r.scanner_name = "Aratek_A600"; });
    rd_identity_update([&](RdIdentity& r) { r.rdsId = "QDX.WIN.002"; });
    rd_identity_update([&](RdIdentity& r) { r.prefix = "./"; });
    rd_config_update([&](RdConfig& r) { r.dev_pub_key_validity = "1440"; });
    std::filesystem::create_directory(work_.file("locks"));
    test_seams::update([&](test_seams::Seams& s) { s.lock_dir = work_.file("locks"); });
    semaphore_reset_for_test();
    ASSERT_EQ(init_semaphore(), 0);
    rd_identity_update([&](RdIdentity& r) { r.appdata = work_.file("appdata"); });
    test_seams::update([&](test_seams::Seams& s) {
      s.adapters = std::vector<platform::Adapter>{make_adapter(2, kMacA), make_adapter(3, kMacB)};
    });
  }

  void TearDown() override {
    semaphore_reset_for_test();
    test_seams::update([&](test_seams::Seams& s) { s.lock_dir = "/tmp"; });
    test_seams::update([&](test_seams::Seams& s) { s.adapters = std::nullopt; });
    test_seams::update([&](test_seams::Seams& s) { s.now = std::nullopt; });
    test_seams::set({});
    zlog_fini();
    pipe_.reset();
  }

  std::string log() { return testutil::read_file("rd.log"); }

 public:
  std::string node_file() { return work_.file("appdata/korvane/QDX.WIN.002/Vexo_002_Node.txt"); }

 protected:
  testutil::WorkDir work_;
  std::unique_ptr<testutil::PipeReader> pipe_;
};

// The keystore as written, checked against an independent derivation of the
// password (digest of this program, address, "%lu%lu%lu" of the node file).
TEST_F(KeystoreTest, GeneratedKeyReadsBackTwiceUnderDerivedPassword) {
  std::string cert;
  ASSERT_EQ(GenerateKeyPair(&cert), 0);
  EXPECT_EQ(testutil::read_file("cert/public/DevPubKey"), cert);
  for (const char* f : {"keystore/enc_private_key", "keystore/key.hash", "keystore/pdHash.hash", "last_acces_time_file",
                        "cert/public/DevPubKey"}) {
    EXPECT_TRUE(testsys::owner_only(f)) << f;
    if (testsys::kPosixFileModes) {
      EXPECT_EQ(testutil::mode_of(f), 0600) << f;
    }
  }
  EXPECT_TRUE(testsys::owner_only(work_.file("appdata/korvane/QDX.WIN.002")));
  if (testsys::kPosixFileModes) {
    EXPECT_EQ(testutil::mode_of(work_.file("appdata/korvane/QDX.WIN.002")), 0700);
  }

  const Sha256Digest digest = sha256(testutil::read_file(platform::program_path()));
  std::array<std::uint8_t, 32> service{};
  ASSERT_EQ(GetHashRDservice(&service), 0);
  EXPECT_EQ(service, digest);
  platform::FileIdentity node;
  ASSERT_TRUE(testsys::file_identity(node_file(), &node));
  char dyn[96];
  std::snprintf(dyn, sizeof dyn, "%lu%lu%lu", node.volume_serial, node.index_high, node.index_low);
  const Sha256Digest password = sha256(bytes(digest) + std::string(kMacA.begin(), kMacA.end()) + dyn);
  std::array<std::uint8_t, 32> derived{};
  ASSERT_EQ(GetPasswordToDecPrivateKey(&derived), 0);
  EXPECT_EQ(derived, password);

  const std::string enc = read_keeping_access_time("keystore/enc_private_key");
  std::vector<std::uint8_t> plain;
  ASSERT_EQ(aes_decrypt(password, {reinterpret_cast<const std::uint8_t*>(enc.data()), enc.size()}, &plain), 0);
  const std::string pem(plain.begin(), plain.end());
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(testutil::read_file("keystore/key.hash"), bytes(sha256(pem)));
  EXPECT_EQ(testutil::read_file("keystore/pdHash.hash"), bytes(sha256(std::span<const std::uint8_t>(kMacA))));

  ASSERT_EQ(Lock_Semaphore(), 0);
  Secret first, second;
  ASSERT_EQ(GetDevicePrivateKeyFromFile(&first), 0);
  ASSERT_EQ(GetDevicePrivateKeyFromFile(&second), 0);
  EXPECT_EQ(first.view(), pem);
  EXPECT_EQ(second.view(), pem);
  EXPECT_EQ(Unlock_Semaphore(), 0);  // the reads left the caller's lock held
  auto key = parse_key(pem);
  auto x509 = parse_cert(cert);
  ASSERT_TRUE(key && x509);
  EXPECT_EQ(X509_check_private_key(x509.get(), key.get()), 1);

  // The recorded stamp is the key file's access time after the last read, low byte first.
  testsys::FileTimes times;
  ASSERT_TRUE(testsys::file_times("keystore/enc_private_key", &times));
  const auto t = static_cast<std::uint32_t>(times.access_ns / 1000000000LL);
  EXPECT_EQ(testutil::read_file("last_acces_time_file"),
            std::string({static_cast<char>(t), static_cast<char>(t >> 8), static_cast<char>(t >> 16),
                         static_cast<char>(t >> 24)}));
}

// Each way the keystore can be disturbed, and where the key read ends.
TEST_F(KeystoreTest, TamperedKeystoreReachesItsResult) {
  struct Case {
    const char* name;
    std::function<void(KeystoreTest*)> disturb;
    int result;
    std::vector<const char*> messages;  // "a|b": either one (a wrong key may pass the padding check)
    bool rotation;
    const char* pipe;
  };
  const std::vector<Case> cases = {
      {"untouched", [](KeystoreTest*) {}, 0, {}, false, nullptr},
      {"access-time file deleted",
       [](KeystoreTest*) { std::remove("last_acces_time_file"); },
       -1,
       {"keystore access time file not exist", "Key rotation function failed"},
       true,
       "10000|File Not Found : ./last_acces_time_file\n"},
      {"access time changed",
       [](KeystoreTest*) {
         testsys::FileTimes times;
         ASSERT_TRUE(testsys::file_times("keystore/enc_private_key", &times));
         ASSERT_TRUE(testsys::set_access_time("keystore/enc_private_key", times.access_ns / 1000000000LL - 3600));
       },
       -1,
       {"key tamper detected", "Key rotation function failed"},
       true,
       nullptr},
      {"recorded adapter gone",
       [](KeystoreTest*) {
         test_seams::update([&](test_seams::Seams& s) {
           s.adapters = std::vector<platform::Adapter>{make_adapter(2, kMacC), make_adapter(5, kMacB)};
         });
       },
       -1,
       {"PD didn't match", "Key rotation function failed"},
       true,
       nullptr},
      {"recorded adapter now listed last",
       [](KeystoreTest*) {
         test_seams::update([&](test_seams::Seams& s) {
           s.adapters =
               std::vector<platform::Adapter>{make_adapter(1, kMacC), make_adapter(2, kMacB), make_adapter(3, kMacA)};
         });
       },
       0,
       {},
       false,
       nullptr},
      {"key.hash edited",
       [](KeystoreTest*) {
         std::string h = testutil::read_file("keystore/key.hash");
         h[7] = static_cast<char>(h[7] ^ 0x40);
         testutil::write_file("keystore/key.hash", h);
       },
       -1,
       {"validation failed, Private key might be tampered", "Key rotation function failed"},
       true,
       "10000|validation failed, Private key might|be tampered\n"},
      {"node file recreated",
       [](KeystoreTest* t) {
         // Created beside the old one and renamed over it, so it cannot reuse the old inode.
         testutil::write_file(t->node_file() + ".new", "");
         std::error_code ec;
         std::filesystem::rename(t->node_file() + ".new", t->node_file(), ec);
         ASSERT_FALSE(ec) << ec.message();
       },
       -1,
       {"Decryption of private key is failed|validation failed, Private key might be tampered",
        "Key rotation function failed"},
       true,
       nullptr},
      {"node file deleted",
       [](KeystoreTest* t) { std::remove(t->node_file().c_str()); },
       -1,
       {"Opening Vexo_Node.txt Failed", "Getting Dynamic key Failed", "Key rotation function failed"},
       true,
       nullptr},
      {"key file deleted",
       [](KeystoreTest*) { std::remove("keystore/enc_private_key"); },
       -1,
       {"Error at to reading private key file", "Failed to get Password"},
       false,
       "10000|File Not Found : ./keystore/enc_private_key\n"},
      {"pdHash deleted",
       [](KeystoreTest*) { std::remove("keystore/pdHash.hash"); },
       -1,
       {"Error at to open pd_file application"},
       false,
       nullptr},
      {"key.hash deleted",
       [](KeystoreTest*) { std::remove("keystore/key.hash"); },
       -1,
       {"Failed to open private key validation info"},
       false,
       "10000|File not found ./keystore/key.hash\n"},
      {"no adapters",
       [](KeystoreTest*) {
         test_seams::update([&](test_seams::Seams& s) { s.adapters = std::vector<platform::Adapter>{}; });
       },
       -1,
       {"iCount is <= 0", "Unable to get MAC ID"},
       false,
       nullptr},
  };
  // Key generation is slow, so a case starts from a copy of one keystore; only
  // a changed node file (which cannot be copied back) needs a new keystore.
  const char* const kFiles[] = {"keystore/enc_private_key", "keystore/key.hash", "keystore/pdHash.hash",
                                "last_acces_time_file"};
  std::vector<std::string> saved;
  platform::FileIdentity saved_node;
  // Each case starts from the key file's times set to one fixed second and the
  // stamp recording it, so that no read of the test and no tick of the clock
  // between two calls can move them.
  constexpr std::uint32_t kStamp = 1700000000;
  const testsys::FileTimes kTimes{static_cast<long long>(kStamp) * 1000000000LL,
                                  static_cast<long long>(kStamp) * 1000000000LL};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_seams::update([&](test_seams::Seams& s) {
      s.adapters = std::vector<platform::Adapter>{make_adapter(2, kMacA), make_adapter(3, kMacB)};
    });
    platform::FileIdentity node;
    if (saved.empty() || !testsys::file_identity(node_file(), &node) || node.index_low != saved_node.index_low ||
        node.index_high != saved_node.index_high) {
      std::string cert;
      ASSERT_EQ(GenerateKeyPair(&cert), 0) << log();
      saved.clear();
      for (const char* f : kFiles) saved.push_back(testutil::read_file(f));
      saved.back() = std::string({static_cast<char>(kStamp), static_cast<char>(kStamp >> 8),
                                  static_cast<char>(kStamp >> 16), static_cast<char>(kStamp >> 24)});
      ASSERT_TRUE(testsys::file_identity(node_file(), &saved_node));
    }
    for (std::size_t i = 0; i < saved.size(); ++i) testutil::write_file(kFiles[i], saved[i]);
    ASSERT_TRUE(testsys::set_file_times(kFiles[0], kTimes));
    c.disturb(this);
    const std::size_t log_start = log().size();

    ASSERT_EQ(Lock_Semaphore(), 0);
    Secret pem("stale");
    EXPECT_EQ(GetDevicePrivateKeyFromFile(&pem), c.result);
    const std::string tail = log().substr(log_start);
    EXPECT_EQ(pem.empty(), c.result != 0);
    for (const char* m : c.messages) {
      std::string alternatives = m;
      std::size_t bar = alternatives.find('|');
      bool found = tail.find(alternatives.substr(0, bar)) != std::string::npos ||
                   (bar != std::string::npos && tail.find(alternatives.substr(bar + 1)) != std::string::npos);
      EXPECT_TRUE(found) << "missing \"" << m << "\" in:\n" << tail;
    }
    const bool rotated = tail.find("Going for Forceful Key rotation") != std::string::npos;
    if (c.rotation) {
      EXPECT_TRUE(rotated);
    } else if (c.result == 0) {
      EXPECT_FALSE(rotated);
    }
    // The caller's hold survives every path, a failed forced rotation too: the
    // caller's own release is the only one, never a second.
    EXPECT_EQ(Unlock_Semaphore(), 0);
    if (c.pipe) {
      EXPECT_TRUE(pipe_->wait_for(c.pipe)) << pipe_->received();
    }
  }
  EXPECT_NE(testutil::last_status().find("| keystore | GetDevicePrivateKeyFromFile | File not found : "),
            std::string::npos);
}

TEST_F(KeystoreTest, UnknownRdsIdFailsWithoutRotation) {
  struct Row {
    const char* rds_id;
    const char* node;  // below the base folder; empty when refused
  };
  const Row rows[] = {
      {"QDX.WIN.001", "/korvane/QDX.WIN.001/Vexo_001_Node.txt"},
      {"QDX.WIN.002", "/korvane/QDX.WIN.002/Vexo_002_Node.txt"},
      {"QDX.WIN.003", "/korvane/QDX.WIN.003/Vexo_003_Node.txt"},
      {"QDX.WIN.007", "/korvane/QDX.WIN.007/Vexo_007_Node.txt"},
      {"QDX.WIN.009", "/korvane/QDX.WIN.009/Vexo_009_Node.txt"},
      {"QDX.WIN.004", ""},
      {"QDX.WIN.008", ""},
      {"qdx.win.002", ""},
      {"QDX.WIN.0021", ""},
      {"", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(keystore_node_file(r.rds_id), *r.node ? work_.file("appdata") + r.node : "") << r.rds_id;
  }

  std::string cert = "stale";
  rd_identity_update([&](RdIdentity& r) { r.rdsId = "QDX.WIN.005"; });
  std::array<std::uint8_t, 32> password{};
  EXPECT_EQ(GetPasswordToEncPrivateKey(&password), -1);
  EXPECT_NE(log().find("Invalid RDS ID"), std::string::npos);
  EXPECT_EQ(GetPasswordToDecPrivateKey(&password), -1);
  EXPECT_NE(log().find("Invalid RDS_ID"), std::string::npos);
  EXPECT_EQ(GenerateKeyPair(&cert), -1);
  EXPECT_TRUE(cert.empty());
  EXPECT_NE(log().find("Error at GetPasswordToEncDecPrivateKey"), std::string::npos);

  ASSERT_EQ(Lock_Semaphore(), 0);
  Secret pem;
  EXPECT_EQ(GetDevicePrivateKeyFromFile(&pem), -1);
  EXPECT_EQ(log().find("Going for Forceful Key rotation"), std::string::npos);
  EXPECT_EQ(Unlock_Semaphore(), 0);
}

TEST_F(KeystoreTest, CertificateFieldsReadBack) {
  const std::time_t pinned = 1700000000;
  test_seams::update([&](test_seams::Seams& s) { s.now = pinned; });
  std::string pem;
  ASSERT_EQ(GenerateKeyPair(&pem), 0);
  EXPECT_NE(log().find("cert expiration mins = 1440"), std::string::npos);
  auto cert = parse_cert(pem);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), 2);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 0);
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const int subject_nids[] = {NID_countryName,       NID_commonName,   NID_organizationalUnitName,
                              NID_organizationName,  NID_localityName, NID_stateOrProvinceName,
                              NID_pkcs9_emailAddress};
  ASSERT_EQ(X509_NAME_entry_count(subject), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, i))), subject_nids[i]) << i;
  }
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  const int exts[][2] = {{NID_basic_constraints, 1},
                         {NID_key_usage, 1},
                         {NID_subject_key_identifier, 0},
                         {NID_netscape_cert_type, 0},
                         {NID_netscape_comment, 0}};  // nid, critical
  ASSERT_EQ(X509_get_ext_count(cert.get()), 5);
  for (int i = 0; i < 5; ++i) {
    X509_EXTENSION* e = X509_get_ext(cert.get(), i);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(e)), exts[i][0]) << i;
    EXPECT_EQ(X509_EXTENSION_get_critical(e), exts[i][1]) << i;
  }

  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_md5WithRSAEncryption);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), pinned), 0);
  int days = -1, secs = -1;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 1);
  EXPECT_EQ(secs, 0);

  // The configured number is minutes, whatever its size.
  const long validity[][3] = {{90, 0, 5400}, {2881, 2, 60}};  // minutes, days, seconds
  for (const auto& v : validity) {
    X509* raw = nullptr;
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(mkcert(&raw, &key, 1024, 0, v[0]), 0) << v[0];
    std::unique_ptr<X509, X509Free> c(raw);
    std::unique_ptr<EVP_PKEY, PkeyFree> k(key);
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c.get()), X509_get0_notAfter(c.get())), 1);
    EXPECT_EQ(days, v[1]) << v[0];
    EXPECT_EQ(secs, v[2]) << v[0];
  }
}

TEST_F(KeystoreTest, AdaptersAndNodeBase) {
  std::vector<Mac> ids;
  ASSERT_EQ(GetAdapterID(&ids), 0);
  EXPECT_EQ(ids, (std::vector<Mac>{kMacA, kMacB}));
  Mac mac{};
  ASSERT_EQ(GetMAC(&mac), 0);
  EXPECT_EQ(mac, kMacA);
  test_seams::update([&](test_seams::Seams& s) { s.adapters = std::vector<platform::Adapter>{}; });
  EXPECT_EQ(GetAdapterID(&ids), 0);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(GetMAC(&mac), -1);

  // Without the seam the base is APPDATA as start-up read it, else the platform's folder.
  rd_identity_update([&](RdIdentity& r) { r.appdata = "/srv/appdata"; });
  EXPECT_EQ(keystore_node_base(), "/srv/appdata");
  EXPECT_EQ(keystore_node_file("QDX.WIN.001"), "/srv/appdata/korvane/QDX.WIN.001/Vexo_001_Node.txt");
  rd_identity_update([](RdIdentity& r) { r.appdata.clear(); });
  EXPECT_EQ(keystore_node_base(), platform::appdata_dir());
}

TEST(FileIdentityTest, CreateNewAndOpenExisting) {
  testutil::WorkDir work;
  platform::FileIdentity created, opened;
  ASSERT_EQ(platform::file_identity("node.txt", true, &created), 0);
  EXPECT_TRUE(testsys::owner_only("node.txt"));
  if (testsys::kPosixFileModes) {
    EXPECT_EQ(testutil::mode_of("node.txt"), 0600);
  }
  // The volume serial is the file system's id on POSIX, which survives a
  // reboot; st_dev may not (LVM, btrfs).
  platform::FileIdentity system;
  ASSERT_TRUE(testsys::file_identity("node.txt", &system));
  EXPECT_EQ(created.volume_serial, system.volume_serial);
  struct {
    int words[2];
    unsigned long folded;
  } folds[] = {{{0, 0}, 0}, {{0x12345678, 0}, 0x12345678}, {{-1, 1}, 0xFFFFFFFEul}, {{0x0F0F0F0F, 0x0F0F0F0F}, 0}};
  for (const auto& f : folds) EXPECT_EQ(platform::fold_fsid(f.words), f.folded) << f.words[0];
  EXPECT_EQ(created.index_high, system.index_high);
  EXPECT_EQ(created.index_low, system.index_low);

  struct Row {
    const char* path;
    bool create_new;
    int result;
    int error;
  };
  const Row rows[] = {{"node.txt", false, 0, 0},
                      {"node.txt", true, -1, testsys::kErrorExists},
                      {"missing.txt", false, -1, testsys::kErrorNoFile},
                      {"no/such/dir.txt", true, -1, testsys::kErrorNoFolder}};
  for (const Row& r : rows) {
    opened = platform::FileIdentity{1, 2, 3};
    EXPECT_EQ(platform::file_identity(r.path, r.create_new, &opened), r.result) << r.path;
    if (r.result == 0) {
      EXPECT_EQ(opened.volume_serial, created.volume_serial);
      EXPECT_EQ(opened.index_low, created.index_low);
      EXPECT_EQ(opened.index_high, created.index_high);
    } else {
      EXPECT_EQ(platform::last_error(), r.error) << r.path;
      EXPECT_EQ(opened.index_low, 0u);
    }
  }
}

}  // namespace
