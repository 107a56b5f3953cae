/*
 * Checks the cryptographic functions and the two-message handshake against published vector files,
 * values from RFC 7748, and a separate Noise implementation run as a child process. Vector records
 * travel as text maps: ReadVectors parses them, Bytes and Array turn their hex into input, and Hex
 * turns results back into text for comparison. The handshake tests give both ends fixed ephemeral
 * keys, so their messages come out the same on each run. Their calls follow one order: the
 * initiator writes, the responder reads and replies, the initiator reads, and then each end splits
 * off its transport ciphers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sealed/crypto.h"
#include "sealed/noise.h"

namespace {

using Record = std::map<std::string, std::string>;

// Blanks inside the text stay. The carriage return is in the set because getline leaves it on a
// line that ends in CRLF.
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    // Text of blanks alone has no first character to keep; going on would call substr with npos,
    // which throws.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    // Both positions are inclusive, hence the + 1: for " ab\r" first is 1 and last is 2, which
    // keeps 2 characters.
    return std::string(text.substr(first, last - first + 1));
}

// The "name = value" records of a vector file, each beginning at a Count, COUNT or Len line and
// carrying the "[name = value]" section lines above it. A lone FAIL is a field of its own.
std::vector<Record> ReadVectors(const std::string& relative) {
    const std::string path = std::string(FERRY_CRYPTO_VECTORS) + "/" + relative;
    std::ifstream file(path);
    // Not fatal by itself: with no file the loop reads nothing, and the check for empty records
    // below fails as well.
    EXPECT_TRUE(file) << "no vector file " << path;
    std::vector<Record> records;
    Record section;
    std::string line;
    while (std::getline(file, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The blank-line check above must come first, since front and back need at least one
        // character.
        const bool bracketed = line.front() == '[' && line.back() == ']';
        const std::string body = bracketed ? line.substr(1, line.size() - 2) : line;
        const auto equals = body.find('=');
        const std::string name = Trim(body.substr(0, equals));
        // Without an equals sign the whole line is the name and the value is empty, so FAIL can be
        // told only by its presence in the record.
        const std::string value = equals == std::string::npos ? "" : Trim(body.substr(equals + 1));
        if (bracketed) {
            // A section value holds until a later section line gives the same name again; other
            // names keep their values. Sections are copied when a record starts, so a later change
            // leaves earlier records alone.
            section[name] = value;
            continue;
        }
        // The empty check opens a record for a field that comes before any starting name; without
        // it, back() below would be called on an empty vector.
        if (name == "Count" || name == "COUNT" || name == "Len" || records.empty()) {
            records.push_back(section);
        }
        records.back()[name] = value;
    }
    EXPECT_FALSE(records.empty()) << path;
    return records;
}

// Takes two digits at a time, so "0a10" gives the bytes 0x0a and 0x10. Empty text gives no bytes,
// and a single digit left at the end is dropped.
std::string Bytes(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// Works for strings and byte arrays alike. The template parameter hides the function Bytes inside
// this body.
template <typename Bytes>
std::string Hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const auto byte : bytes) {
        // char may be signed: without the cast, a byte of 0x80 or more could give a negative
        // index. 0xa5 becomes digits[10] and digits[5], "a5".
        const auto value = static_cast<std::uint8_t>(byte);
        hex.push_back(digits[value >> 4]);
        hex.push_back(digits[value & 15U]);
    }
    return hex;
}

// Hex of the wrong length fails the test but still returns an array: short input is filled up with
// zeros and long input is cut to N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> Array(std::string_view hex) {
    const std::string bytes = Bytes(hex);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N) << hex;
    // The smaller of the two sizes keeps the copy within both the source and the array after a
    // length mismatch.
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

// The pointer leads into the string's own buffer, so the string must already have its final size,
// room for a tag included, and must not be resized while the pointer is in use.
std::uint8_t* Data(std::string& bytes) { return reinterpret_cast<std::uint8_t*>(bytes.data()); }

template <std::size_t N>
std::string_view View(const std::array<std::uint8_t, N>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class Crypto : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, not before each test, so the crypto calls in
    // the tests come after crypto::Start.
    static void SetUpTestSuite() {
        std::string problem;
        ASSERT_TRUE(crypto::Start(problem)) << problem;
    }
};

// The 96-bit nonce, 128-bit tag cases, which are all that the session uses.
std::vector<Record> GcmVectors(const std::string& file) {
    std::vector<Record> chosen;
    for (Record& record : ReadVectors("ciphers/AES/GCM/" + file)) {
        // Both are compared as text, in bits. Indexing a map adds an empty value for a missing
        // name, which is why the records here are not const.
        if (record["IVlen"] == "96" && record["Taglen"] == "128") {
            chosen.push_back(record);
        }
    }
    // With nothing chosen, the loops of the calling tests would pass without checking a single
    // case.
    EXPECT_FALSE(chosen.empty());
    return chosen;
}

// Seals each record twice, in place and from one buffer into another, and expects the ciphertext
// followed directly by the tag both times.
TEST_F(Crypto, AesGcmSealsAsNistsVectorsSay) {
    for (Record& record : GcmVectors("gcmEncryptExtIV256.rsp")) {
        SCOPED_TRACE("Count " + record["Count"] + " PTlen " + record["PTlen"]);
        crypto::Aead aead;
        ASSERT_TRUE(aead.SetKey(Array<crypto::KeySize>(record["Key"])));
        std::string data = Bytes(record["PT"]);
        const std::size_t length = data.size();
        // Seal writes the tag behind the ciphertext, so the buffer needs that room beforehand; the
        // length passed to Seal still counts the plaintext alone.
        data.resize(length + crypto::TagSize);
        // Copied before the first Seal, which overwrites the plaintext in data.
        const std::string plain = data.substr(0, length);
        aead.Seal(Array<crypto::NonceSize>(record["IV"]).data(), Bytes(record["AAD"]), Data(data),
                  length);
        EXPECT_EQ(Hex(data), record["CT"] + record["Tag"]);
        // From one buffer into another, as the sealed session seals its frames.
        std::string sealed(length + crypto::TagSize, '\0');
        aead.Seal(Array<crypto::NonceSize>(record["IV"]).data(), Bytes(record["AAD"]),
                  reinterpret_cast<const std::uint8_t*>(plain.data()), length, Data(sealed));
        EXPECT_EQ(Hex(sealed), record["CT"] + record["Tag"]);
    }
}

TEST_F(Crypto, AesGcmOpensNistsVectorsAndRefusesTheirForgeries) {
    // One handle for every case, as a session keeps one: each key and nonce replaces the last.
    crypto::Aead aead;
    for (Record& record : GcmVectors("gcmDecrypt256.rsp")) {
        SCOPED_TRACE("Count " + record["Count"] + " PTlen " + record["PTlen"]);
        ASSERT_TRUE(aead.SetKey(Array<crypto::KeySize>(record["Key"])));
        std::string data = Bytes(record["CT"]);
        // The first Open works in place, so the second one needs its own copy of the ciphertext.
        const std::string ciphertext = data;
        const bool opened =
            aead.Open(Array<crypto::NonceSize>(record["IV"]).data(), Bytes(record["AAD"]),
                      Data(data), data.size(), Array<crypto::TagSize>(record["Tag"]).data());
        // From one buffer into another, as the sealed session opens its frames.
        std::string plain(ciphertext.size(), '\0');
        const bool openedApart =
            aead.Open(Array<crypto::NonceSize>(record["IV"]).data(), Bytes(record["AAD"]),
                      reinterpret_cast<const std::uint8_t*>(ciphertext.data()), ciphertext.size(),
                      Array<crypto::TagSize>(record["Tag"]).data(), Data(plain));
        // Holds for forgeries too: both forms of Open must reach the same verdict.
        EXPECT_EQ(openedApart, opened);
        // The field's value is empty, so its presence is what counts. A forged record is expected
        // only to be refused; its plaintext is not compared.
        if (record.count("FAIL") != 0) {
            EXPECT_FALSE(opened);
        } else {
            EXPECT_TRUE(opened);
            EXPECT_EQ(Hex(data), record["PT"]);
            EXPECT_EQ(Hex(plain), record["PT"]);
        }
    }
}

TEST_F(Crypto, AesGcmRefusesAnyFlippedBitOfCiphertextDataOrTag) {
    const crypto::Key key =
        Array<crypto::KeySize>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const std::array<std::uint8_t, crypto::NonceSize> nonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    const std::string plaintext = "seventeen bytes!!";
    // The explicit length is needed because the literal holds zero bytes; without it the string
    // would end after the first byte.
    const std::string ad("\x10\x00\x00\x00\x21", 5);
    crypto::Aead aead;
    ASSERT_TRUE(aead.SetKey(key));
    std::string sealed = plaintext + std::string(crypto::TagSize, '\0');
    aead.Seal(nonce.data(), ad, Data(sealed), plaintext.size());

    // None is the control: the unchanged message must open, which shows that the other refusals
    // come from the flipped bit.
    enum class Part { None, Ciphertext, Ad, Tag };
    for (const Part part : {Part::None, Part::Ciphertext, Part::Ad, Part::Tag}) {
        // Offset 4 is the last of the 5 bytes of additional data, and lies well within the 17
        // bytes of ciphertext and the 16 of the tag.
        for (const std::size_t at : {0, 4}) {
            std::string data = sealed;
            std::string changedAd = ad;
            if (part == Part::Ciphertext) {
                data[at] ^= 1;
            } else if (part == Part::Tag) {
                // The tag starts right behind the ciphertext, so this changes bytes 17 and 21 of
                // the sealed message.
                data[plaintext.size() + at] ^= static_cast<char>(0x80);
            } else if (part == Part::Ad) {
                changedAd[at] ^= 2;
            }
            const bool opened = aead.Open(nonce.data(), changedAd, Data(data), plaintext.size(),
                                          Data(data) + plaintext.size());
            EXPECT_EQ(opened, part == Part::None)
                << "part " << static_cast<int>(part) << " at " << at;
            if (opened) {
                EXPECT_EQ(data.substr(0, plaintext.size()), plaintext);
            } else {
                // Nothing of a forgery is left to be used by mistake.
                EXPECT_EQ(data.substr(0, plaintext.size()), std::string(plaintext.size(), '\0'));
            }
        }
    }
}

TEST_F(Crypto, HkdfGivesRfc5869sOutputs) {
    for (Record& record : ReadVectors("KDF/rfc-5869-HKDF-SHA256.txt")) {
        SCOPED_TRACE("COUNT " + record["COUNT"]);
        // The record's L is the wanted output length in bytes; the string is made that long first
        // because Hkdf fills a buffer of the caller's.
        std::string okm(std::stoul(record["L"]), '\0');
        crypto::Hkdf(Bytes(record["salt"]), Bytes(record["IKM"]), Bytes(record["info"]), Data(okm),
                     okm.size());
        EXPECT_EQ(Hex(okm), record["OKM"]);
    }
}

TEST_F(Crypto, Sha256AndHmacSha256GiveTheirVectorsDigests) {
    for (Record& record : ReadVectors("hashes/SHA2/SHA256ShortMsg.rsp")) {
        // Len counts bits, so Len 8 keeps one byte. The cut matters for Len 0, where the vector
        // file writes the empty message as "00", which would otherwise be hashed as one zero byte.
        const std::string message = Bytes(record["Msg"]).substr(0, std::stoul(record["Len"]) / 8);
        EXPECT_EQ(Hex(crypto::Sha256(message)), record["MD"]) << "Len " << record["Len"];
    }
    for (Record& record : ReadVectors("HMAC/rfc-4231-sha256.txt")) {
        EXPECT_EQ(Hex(crypto::HmacSha256(Bytes(record["Key"]), Bytes(record["Msg"]))), record["MD"])
            << "Key " << record["Key"];
    }
    // HMAC pads its key with zeros, so no key and a zero key are one and the same.
    EXPECT_EQ(crypto::HmacSha256("", "data"), crypto::HmacSha256(std::string(32, '\0'), "data"));
}

// Checks single multiplications from the vector file first, then a chain in which each result
// feeds the next, so that one wrong result would spoil those after it.
TEST_F(Crypto, X25519GivesRfc7748sOutputs) {
    for (Record& record : ReadVectors("asymmetric/X25519/rfc7748.txt")) {
        crypto::Key shared{};
        ASSERT_TRUE(crypto::X25519(Array<crypto::KeySize>(record["INPUT_SCALAR"]),
                                   Array<crypto::KeySize>(record["INPUT_U"]), shared));
        EXPECT_EQ(Hex(shared), record["OUTPUT_U"]) << "COUNT " << record["COUNT"];
    }
    // RFC 7748's iterations: k and u start as the base point, then k, u = X25519(k, u), k.
    crypto::Key k =
        Array<crypto::KeySize>("0900000000000000000000000000000000000000000000000000000000000000");
    crypto::Key u = k;
    for (int i = 1; i <= 1000; ++i) {
        crypto::Key next{};
        ASSERT_TRUE(crypto::X25519(k, u, next));
        // u has to take the old k before k is replaced; the other way round, both would hold the
        // new result.
        u = k;
        k = next;
        if (i == 1) {
            // RFC 7748 gives the value after one pass and after 1000, so a mistake in the first
            // step shows up apart from one that appears later.
            EXPECT_EQ(Hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(Hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST_F(Crypto, X25519PublicKeysAgreeAndLowOrderPointsGiveNoSecret) {
    // RFC 7748's Alice and Bob.
    const crypto::Key alice =
        Array<crypto::KeySize>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const crypto::Key bob =
        Array<crypto::KeySize>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(Hex(crypto::X25519Public(alice)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(Hex(crypto::X25519Public(bob)),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    crypto::Key shared{};
    // Alice's private key with Bob's public key must give the secret the RFC prints for the pair.
    ASSERT_TRUE(crypto::X25519(alice, crypto::X25519Public(bob), shared));
    EXPECT_EQ(Hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    // Points of order 1, 2, 4 and 8, written as u + p, and with the top bit set.
    for (const char* point : {
             "0000000000000000000000000000000000000000000000000000000000000000",
             "0100000000000000000000000000000000000000000000000000000000000000",
             "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
             "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
             "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
             "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
             "0000000000000000000000000000000000000000000000000000000000000080",
             "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
         }) {
        // A point of low order gives an all-zero result whatever the private key is, so the secret
        // would depend on neither side's key. X25519 has to report this by returning false.
        EXPECT_FALSE(crypto::X25519(alice, Array<crypto::KeySize>(point), shared)) << point;
    }
}

// The handshake's fixed inputs: what both implementations are given.
constexpr std::string_view PskHex =
    "f1e2d3c4b5a6978879695a4b3c2d1e0f00112233445566778899aabbccddeeff";
constexpr std::string_view InitiatorEphemeralHex =
    "a8abababababababababababababababababababababababababababababab6b";
constexpr std::string_view ResponderEphemeralHex =
    "c8cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd4d";
// The last piece is given its length of 10 because it contains zero bytes and would otherwise be
// cut at the first one.
const std::string Prologue = std::string("ferry sealed session 1FerryHello/1XS") + '\x02' +
                             std::string("\x00\x00\x00\x06\x00\x01\x00\x00\x00\x07", 10);

// A transport message: who sends it, its AD and its plaintext.
struct Transport {
    bool fromInitiator;
    std::string ad;
    std::string plaintext;
};

// The order matters: each direction counts its own messages, so the initiator's three use nonces
// 0, 1 and 2 and the responder's two use 0 and 1. An empty message with empty additional data is
// among them, as is one of 300 bytes.
const std::vector<Transport> Transports = {
    {true, std::string("\x10\x00\x00\x00\x15", 5), "first from the client"},
    {false, std::string("\x10\x00\x00\x00\x14", 5), "first from the server"},
    {true, "", ""},
    {true, "longer additional data", std::string(300, '\x5a')},
    {false, "", "second from the server"},
};

// What the independent implementation made of the same inputs, by name in the order printed.
std::vector<std::pair<std::string, std::string>> Reference(std::string_view psk,
                                                           const std::string& prologue) {
    // Arguments are the PSK, the prologue in hex, both ephemeral keys, then one "i:AD:plaintext"
    // or "r:AD:plaintext" for each transport message. Hex keeps blanks and zero bytes off the
    // command line; the empty message becomes "i::".
    std::ostringstream command;
    command << FERRY_PYTHON << " " << FERRY_NOISE_REFERENCE << " " << psk << " " << Hex(prologue)
            << " " << InitiatorEphemeralHex << " " << ResponderEphemeralHex;
    for (const Transport& transport : Transports) {
        command << " " << (transport.fromInitiator ? "i" : "r") << ":" << Hex(transport.ad) << ":"
                << Hex(transport.plaintext);
    }
    std::vector<std::pair<std::string, std::string>> lines;
    FILE* pipe = popen(command.str().c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command.str();
        return lines;
    }
    std::string output;
    std::array<char, 4096> block{};
    for (std::size_t got = 0; (got = std::fread(block.data(), 1, block.size(), pipe)) > 0;) {
        output.append(block.data(), got);
    }
    // Called only after the output has been read to its end, since closing the pipe earlier could
    // make the child fail while writing. A nonzero status fails the test, but the lines read so
    // far are still returned.
    EXPECT_EQ(pclose(pipe), 0) << command.str();
    std::istringstream stream(output);
    for (std::string name, hex; stream >> name >> hex;) {
        lines.emplace_back(name, hex);
    }
    // Two handshake messages and the hash come before the transport messages, 8 lines in all. This
    // check does not stop the test, so callers check the size again before they index.
    EXPECT_EQ(lines.size(), 3 + Transports.size()) << output;
    return lines;
}

// An empty FERRY_PYTHON means there is nothing to run; callers then skip the comparisons that need
// the other implementation.
bool HaveReference() { return std::string_view(FERRY_PYTHON).size() > 0; }

// An end with its fixed ephemeral key.
std::unique_ptr<NnPsk0Handshake> End(NnPsk0Handshake::Role role, std::string_view psk = PskHex,
                                     const std::string& prologue = Prologue) {
    auto end = std::make_unique<NnPsk0Handshake>(role, Array<crypto::KeySize>(psk), prologue);
    // Set before any message is written, so that the messages can be compared byte for byte with
    // the reference and rebuilt by another end with the same inputs.
    end->UseEphemeral(Array<crypto::KeySize>(
        role == NnPsk0Handshake::Role::Initiator ? InitiatorEphemeralHex : ResponderEphemeralHex));
    return end;
}

std::unique_ptr<NnPsk0Handshake> Initiator(std::string_view psk = PskHex,
                                           const std::string& prologue = Prologue) {
    return End(NnPsk0Handshake::Role::Initiator, psk, prologue);
}

std::unique_ptr<NnPsk0Handshake> Responder(std::string_view psk = PskHex,
                                           const std::string& prologue = Prologue) {
    return End(NnPsk0Handshake::Role::Responder, psk, prologue);
}

TEST_F(Crypto, HandshakeAndTransportMatchAnIndependentNoiseByteForByte) {
    if (!HaveReference()) {
        GTEST_SKIP() << "python3 with dissononce was not found when configured";
    }
    const auto reference = Reference(PskHex, Prologue);
    ASSERT_EQ(reference.size(), 3 + Transports.size());
    const auto initiator = Initiator();
    const auto responder = Responder();
    // Filled on purpose: ReadMessage must replace it with the empty payload, not leave the old
    // text standing.
    std::string payload = "left over";

    const std::string message1 = initiator->WriteMessage("");
    EXPECT_EQ(reference[0], std::make_pair(std::string("message1"), Hex(message1)));
    EXPECT_EQ(message1.size(), NnPsk0Handshake::MessageOverhead);
    // Each end reads the reference's message instead of the other end's, so the test covers
    // reading foreign messages as well as writing equal ones.
    ASSERT_TRUE(responder->ReadMessage(Bytes(reference[0].second), payload));
    EXPECT_EQ(payload, "");
    const std::string message2 = responder->WriteMessage("");
    EXPECT_EQ(reference[1], std::make_pair(std::string("message2"), Hex(message2)));
    payload = "left over";
    ASSERT_TRUE(initiator->ReadMessage(Bytes(reference[1].second), payload));
    EXPECT_EQ(payload, "");
    ASSERT_TRUE(initiator->Finished());
    ASSERT_TRUE(responder->Finished());
    EXPECT_EQ(reference[2], std::make_pair(std::string("hash"), Hex(initiator->HandshakeHash())));
    EXPECT_EQ(responder->HandshakeHash(), initiator->HandshakeHash());

    NnPsk0Handshake::Ciphers client = initiator->Split();
    NnPsk0Handshake::Ciphers server = responder->Split();
    for (std::size_t i = 0; i < Transports.size(); ++i) {
        const Transport& transport = Transports[i];
        SCOPED_TRACE("transport " + std::to_string(i));
        // A message uses the sending cipher of one end and the receiving cipher of the other,
        // which must share key and nonce count.
        NoiseCipher& send = transport.fromInitiator ? client.send : server.send;
        NoiseCipher& receive = transport.fromInitiator ? server.receive : client.receive;
        std::string sealed = transport.plaintext + std::string(crypto::TagSize, '\0');
        // The length here leaves out the tag, while DecryptWithAd below is given the length with
        // the tag.
        ASSERT_TRUE(send.EncryptWithAd(transport.ad, Data(sealed), transport.plaintext.size()));
        EXPECT_EQ(Hex(sealed), reference[3 + i].second);
        std::string theirs = Bytes(reference[3 + i].second);
        ASSERT_TRUE(receive.DecryptWithAd(transport.ad, Data(theirs), theirs.size()));
        EXPECT_EQ(theirs.substr(0, theirs.size() - crypto::TagSize), transport.plaintext);
    }
    // The client has sent three of the messages and received two; each success moved that
    // direction's nonce by one.
    EXPECT_EQ(client.send.Nonce(), 3U);
    EXPECT_EQ(client.receive.Nonce(), 2U);
}

TEST_F(Crypto, AnotherPskOrPrologueFailsTheHandshakeAtEitherEnd) {
    struct Case {
        const char* what;
        std::string psk;
        std::string prologue;
    };
    std::string otherPsk(PskHex);
    // Changes one hex digit and keeps the length, so the key still decodes to the right size.
    otherPsk.back() = otherPsk.back() == '0' ? '1' : '0';
    std::string otherWelcome = Prologue;
    // The prologue's last byte goes from 7 to 3.
    otherWelcome[otherWelcome.size() - 1] ^= 4;  // one feature bit fewer
    const std::vector<Case> cases = {
        {"psk", otherPsk, Prologue},
        {"prologue", std::string(PskHex), otherWelcome},
        {"longer prologue", std::string(PskHex), Prologue + "X"},
        {"shorter prologue", std::string(PskHex), Prologue.substr(0, Prologue.size() - 1)},
    };
    for (const Case& mismatch : cases) {
        SCOPED_TRACE(mismatch.what);
        // The responder, given the first message of an initiator that holds the other one.
        const auto initiator = Initiator(mismatch.psk, mismatch.prologue);
        const auto responder = Responder();
        std::string payload;
        // The mismatch already shows in the first message, before the responder has sent anything.
        EXPECT_FALSE(responder->ReadMessage(initiator->WriteMessage(""), payload));
        EXPECT_FALSE(responder->Finished());
        // A responder that failed writes an empty message instead of a reply.
        EXPECT_TRUE(responder->WriteMessage("").empty());

        // The initiator, given the reply of a responder that holds the other one.
        if (HaveReference()) {
            // Our responder refuses a mismatched first message and so cannot supply a reply to
            // test with. The reference runs both of its ends with the other value, and its second
            // message is given to our initiator.
            const auto reference = Reference(mismatch.psk, mismatch.prologue);
            ASSERT_GE(reference.size(), 2U);
            const auto ours = Initiator();
            // An initiator has to write its first message before it can read a reply; otherwise
            // the refusal below could come from the wrong order of calls.
            ASSERT_FALSE(ours->WriteMessage("").empty());
            EXPECT_FALSE(ours->ReadMessage(Bytes(reference[1].second), payload));
            EXPECT_FALSE(ours->Finished());
        }
    }
}

TEST_F(Crypto, AFlippedShortOrRepeatedHandshakeMessageFailsAndEndsTheHandshake) {
    const auto initiator = Initiator();
    const auto responder = Responder();
    const std::string message1 = initiator->WriteMessage("");
    std::string payload;
    {
        // A responder of its own shows that the message is good before the damaged forms are
        // tried.
        const auto probe = Responder();
        ASSERT_TRUE(probe->ReadMessage(message1, payload));
    }
    ASSERT_TRUE(responder->ReadMessage(message1, payload));
    const std::string message2 = responder->WriteMessage("");
    EXPECT_FALSE(responder->ReadMessage(message1, payload)) << "message 1 read again";

    // Each message with one bit flipped in each byte in turn, and cut short by a byte.
    for (const bool first : {true, false}) {
        const std::string& message = first ? message1 : message2;
        // Two shortened forms come first, one byte less and nothing at all, followed by one
        // damaged copy for each byte of the message.
        std::vector<std::string> damaged = {message.substr(0, message.size() - 1), ""};
        for (std::size_t at = 0; at < message.size(); ++at) {
            damaged.push_back(message);
            // The bit moves with the position: byte 0 has bit 0 flipped, byte 7 has bit 7 and byte
            // 9 has bit 1.
            damaged.back()[at] ^= static_cast<char>(1U << (at % 8));
        }
        for (std::size_t i = 0; i < damaged.size(); ++i) {
            SCOPED_TRACE(std::string(first ? "message 1" : "message 2") + " damage " +
                         std::to_string(i));
            // A fresh reader for each case, because one failure ends a handshake for good and
            // would hide the result of the next case.
            const auto reader = first ? Responder() : Initiator();
            if (!first) {
                // The fixed ephemeral key makes this initiator's first message equal to the one
                // already answered, so message2 is a true reply to it and only the damage can make
                // it fail.
                ASSERT_EQ(reader->WriteMessage(""), message1);
            }
            EXPECT_FALSE(reader->ReadMessage(damaged[i], payload));
            // Dead: not even the true message brings it back.
            EXPECT_FALSE(reader->ReadMessage(message, payload));
            EXPECT_FALSE(reader->Finished());
            // Splitting a failed handshake must give ciphers without a key.
            EXPECT_FALSE(reader->Split().send.HasKey());
        }
    }
    // The untouched second message still completes the first initiator, which proves that the
    // refusals above were due to the damage.
    ASSERT_TRUE(initiator->ReadMessage(message2, payload));
    EXPECT_TRUE(initiator->Finished());
}

TEST_F(Crypto, TransportRefusesReplayedReorderedOrAlteredMessagesAndKeepsItsPlace) {
    const auto initiator = Initiator();
    const auto responder = Responder();
    std::string payload;
    ASSERT_TRUE(responder->ReadMessage(initiator->WriteMessage(""), payload));
    ASSERT_TRUE(initiator->ReadMessage(responder->WriteMessage(""), payload));
    NnPsk0Handshake::Ciphers client = initiator->Split();
    NnPsk0Handshake::Ciphers server = responder->Split();
    // Split gives its keys once.
    EXPECT_FALSE(initiator->Split().send.HasKey());

    const std::string ad("\x10\x00\x00\x00\x13", 5);
    std::vector<std::string> sealed;
    // Sealed in order with one cipher, so these carry nonces 0, 1 and 2.
    for (const std::string text : {"message zero", "message one", "message two"}) {
        sealed.push_back(text + std::string(crypto::TagSize, '\0'));
        ASSERT_TRUE(client.send.EncryptWithAd(ad, Data(sealed.back()), text.size()));
    }
    // Decrypts a copy because DecryptWithAd works in place, which lets the same message be tried
    // again. Leaving out withAd uses the data it was sealed with.
    auto opens = [&](std::size_t which, std::string_view withAd = {}) {
        std::string copy = sealed[which];
        return server.receive.DecryptWithAd(withAd.empty() ? ad : withAd, Data(copy), copy.size());
    };
    // Each direction has its own key: the server's sending cipher is not the client's.
    std::string own = sealed[0];
    EXPECT_FALSE(client.receive.DecryptWithAd(ad, Data(own), own.size()));

    // The receiver still expects nonce 0, while this message was sealed with nonce 1.
    EXPECT_FALSE(opens(1)) << "one ahead";
    EXPECT_FALSE(opens(0, std::string_view("\x10\x00\x00\x00\x14", 5))) << "another AD";
    // 15 bytes, too few to hold even the tag.
    std::string cut = sealed[0].substr(0, crypto::TagSize - 1);
    EXPECT_FALSE(server.receive.DecryptWithAd(ad, Data(cut), cut.size())) << "shorter than a tag";
    // None of the refusals moved the count. Had one done so, message zero could no longer be
    // opened below and a single bad message would break the direction.
    EXPECT_EQ(server.receive.Nonce(), 0U);
    EXPECT_TRUE(opens(0));
    // The count has moved on to 1, so a message sealed with nonce 0 no longer opens.
    EXPECT_FALSE(opens(0)) << "replayed";
    EXPECT_TRUE(opens(1));
    EXPECT_TRUE(opens(2));
    // Three messages opened, and the refused replay between them was not counted.
    EXPECT_EQ(server.receive.Nonce(), 3U);
}

}  // namespace
