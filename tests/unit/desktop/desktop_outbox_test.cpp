// The achievement outbox: its file format, the file on disk, bounding and
// merging, and replay by the session client against a scripted desktop.
#include <gtest/gtest.h>

#include <memory>

#include "desktop/achievement_outbox.h"
#include "desktop/desktop_session_client.h"
#include "desktop/outbox_file.h"
#include "desktop/outbox_records.h"
#include "desktop_sim_test_support.h"
#include "support/scripted_desktop.h"

namespace zeq::desktop {
namespace {

using desktop_sim::testing::PrivateArea;
using testing::describe;
using testing::EventLog;
using testing::kGenerous;
using testing::ScriptedDesktop;
using Kind = DesktopSessionEventKind;
namespace pb = velto::desktop::sdk::session;

// Builds a fully populated entry with a fixed occurred_at of 1700000000, a content_json that
// embeds the event id, and exactly one request id. The default app 4242 matches the app the replay
// tests attach as; the last replay test passes 9 and 0 to reach the other-app and no-app paths.
OutboxEntry entry(int32_t type, const std::string& key, const std::string& event_id, const std::string& request_id,
                  uint32_t app_id = 4242) {
    OutboxEntry e;
    e.command_type = type;
    e.app_id = app_id;
    e.achievement_key = key;
    e.event_id = event_id;
    e.occurred_at = 1700000000;
    e.content_json = "{\"eventId\":\"" + event_id + "\",\"occurredAt\":1700000000}";
    e.request_ids = {request_id};
    return e;
}

// Numbers map to ids predictably: unlock("a", "1") yields event id "ev-1" and request id "rq-1",
// which is what the assertions below compare against.
OutboxEntry unlock(const std::string& key, const std::string& n) {
    return entry(command_type::kUnlockAchievement, key, "ev-" + n, "rq-" + n);
}

// Same numbering as unlock; progress entries are the kind the full-outbox test expects to be
// merged by achievement key.
OutboxEntry progress(const std::string& key, const std::string& n) {
    return entry(command_type::kReportAchievementProgress, key, "ev-" + n, "rq-" + n);
}

// Milliseconds since the epoch on the system clock, the same unit and base as accepted_at_ms, so
// tests can stamp ages and check load-time stamping against it.
int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Projects entries to their event ids in order, so a single equality checks both which entries
// survived and their order.
std::vector<std::string> event_ids(const std::vector<OutboxEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) {
        ids.push_back(e.event_id);
    }
    return ids;
}

// --- the file format ---------------------------------------------------------

TEST(OutboxRecords, RoundTripKeepsEveryField) {
    // Every optional field gets a non-default value so that any field the encoder or decoder drops
    // shows up as a mismatch.
    OutboxEntry e = progress("collector", "1");
    e.progress_source_key = "chest";
    e.target_app_id = 7;
    // A second request id checks that the list round-trips with its order intact, not just its
    // first element.
    e.request_ids.push_back("rq-merged");
    e.accepted_at_ms = 1700000000123;
    e.attempts = 5;
    OutboxDecodeReport report;
    // Two records are encoded so the decoder must also find the boundary between them, not only
    // parse a lone record.
    const auto decoded = decode_outbox_file(encode_outbox_file({e, unlock("first-win", "2")}), report);
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_FALSE(report.damaged());
    const OutboxEntry& d = decoded[0];
    EXPECT_EQ(d.command_type, e.command_type);
    EXPECT_EQ(d.app_id, e.app_id);
    EXPECT_EQ(d.achievement_key, e.achievement_key);
    EXPECT_EQ(d.progress_source_key, "chest");
    EXPECT_EQ(d.target_app_id, 7);
    EXPECT_EQ(d.event_id, "ev-1");
    EXPECT_EQ(d.occurred_at, 1700000000);
    EXPECT_EQ(d.content_json, e.content_json);
    EXPECT_EQ(d.request_ids, (std::vector<std::string>{"rq-1", "rq-merged"}));
    EXPECT_EQ(d.accepted_at_ms, 1700000000123);
    EXPECT_EQ(d.attempts, 5u);
}

// A record as the first file format wrote it: no accepted time, no attempts.
std::vector<uint8_t> first_format_record(const std::string& key, const std::string& request_id) {
    // Integers are written little-endian, low byte first: 4242 (0x1092) becomes 0x92, 0x10, 0x00,
    // 0x00. Text is a u32 length followed by the raw bytes.
    std::vector<uint8_t> body;
    const auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            body.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    const auto text = [&](const std::string& t) {
        u32(static_cast<uint32_t>(t.size()));
        body.insert(body.end(), t.begin(), t.end());
    };
    body.push_back(1);  // body version
    u32(static_cast<uint32_t>(command_type::kUnlockAchievement));
    u32(4242);
    text(key);
    text("");
    // 64-bit fields are written as two u32 halves, low half first, both zero here.
    u32(0);  // target app id, low and high half
    u32(0);
    text("ev-" + key);
    u32(0);  // occurred at
    u32(0);
    text("{}");
    // The request id list is a u32 count followed by each id as text; here one id.
    u32(1);
    text(request_id);
    // Framing is a four-byte tag, the u32 body size, the body, then a u32 checksum.
    std::vector<uint8_t> record = {'Z', 'Q', 'R', 'E'};
    const uint32_t size = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
        record.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    record.insert(record.end(), body.begin(), body.end());
    // The checksum starts at offset 4, so it covers the size field and body but not the tag.
    const uint32_t crc = outbox_crc32(record.data() + 4, record.size() - 4);
    for (int i = 0; i < 4; ++i) {
        record.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    }
    return record;
}

// A file cut short anywhere keeps exactly the records that lie wholly before
// the cut, and says so unless the cut falls between two records.
TEST(OutboxRecords, CutShortAtEveryByte) {
    // Three entries of mixed kinds so records of both command types are cut.
    const std::vector<OutboxEntry> all = {unlock("a", "1"), progress("b", "2"), unlock("c", "3")};
    const std::vector<uint8_t> whole = encode_outbox_file(all);
    // ends[n-1] is the size of a file holding the first n records, header included, which is
    // exactly the offset where record n ends in the whole file.
    std::vector<size_t> ends;  // where each record ends
    for (size_t n = 1; n <= all.size(); ++n) {
        ends.push_back(encode_outbox_file({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)}).size());
    }
    // The cut runs from 0 to one byte short of the full file, so every truncation is tried,
    // including one that leaves nothing, and the intact file is never decoded here.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        OutboxDecodeReport report;
        const auto decoded =
            decode_outbox_file({whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)}, report);
        size_t whole_records = 0;
        // Counts the records whose last byte lies at or before the cut; e.g. a cut equal to
        // ends[1] keeps two records.
        while (whole_records < ends.size() && ends[whole_records] <= cut) {
            ++whole_records;
        }
        // Only a cut right after the header or right after a record counts as clean; a cut of 0 or
        // inside the header matches neither, so those are expected to be reported as damaged.
        const bool at_boundary = cut == kOutboxHeaderSize || (whole_records > 0 && ends[whole_records - 1] == cut);
        EXPECT_EQ(decoded.size(), whole_records) << "cut at " << cut;
        EXPECT_EQ(event_ids(decoded),
                  event_ids({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(whole_records)}))
            << "cut at " << cut;
        EXPECT_EQ(report.damaged(), !at_boundary) << "cut at " << cut;
    }
}

// A byte changed anywhere in the middle record costs that record only.
TEST(OutboxRecords, CorruptedRecordCostsOnlyItself) {
    const std::vector<OutboxEntry> all = {unlock("a", "1"), progress("b", "2"), unlock("c", "3")};
    const std::vector<uint8_t> whole = encode_outbox_file(all);
    // first_end and second_end bracket every byte of the middle record: tag, size, body and
    // checksum.
    const size_t first_end = encode_outbox_file({all[0]}).size();
    const size_t second_end = encode_outbox_file({all[0], all[1]}).size();
    for (size_t at = first_end; at < second_end; ++at) {
        std::vector<uint8_t> damaged = whole;
        // XOR with the nonzero 0x5A always changes the byte, even when it lands in the size field
        // or checksum.
        damaged[at] ^= 0x5A;
        OutboxDecodeReport report;
        const auto decoded = decode_outbox_file(damaged, report);
        // The decoder must get back in step after the damaged record, so the third record survives
        // wherever the middle one was hit.
        EXPECT_EQ(event_ids(decoded), (std::vector<std::string>{"ev-1", "ev-3"})) << "byte " << at;
        EXPECT_TRUE(report.damaged()) << "byte " << at;
    }
    // A damaged header does not cost the records behind it.
    std::vector<uint8_t> bad_header = whole;
    // Only the first header byte is changed; all three records must still decode while damage is
    // reported.
    bad_header[0] = 'X';
    OutboxDecodeReport report;
    EXPECT_EQ(decode_outbox_file(bad_header, report).size(), 3u);
    EXPECT_TRUE(report.damaged());
}

// --- the outbox on disk ------------------------------------------------------

class OutboxFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(area_.ok()); }
    // The nested folders do not exist when a test starts.
    std::string path() const { return area_.file("saves/zeq/outbox.dat"); }

    PrivateArea area_;
};

// The first outbox lives in its own scope and is destroyed before the second opens, so the second
// sees only what reached the disk.
TEST_F(OutboxFileTest, AcceptedEntriesSurviveANewInstance) {
    {
        AchievementOutbox outbox(path());
        SdkError error, damage;
        ASSERT_TRUE(outbox.load(error, damage)) << error.message;  // the folders do not exist yet
        ASSERT_TRUE(outbox.add(unlock("a", "1"), error)) << error.message;
        ASSERT_TRUE(outbox.add(progress("b", "2"), error)) << error.message;
    }
    AchievementOutbox again(path());
    SdkError error, damage;
    ASSERT_TRUE(again.load(error, damage));
    EXPECT_TRUE(damage.empty());
    EXPECT_EQ(event_ids(again.entries()), (std::vector<std::string>{"ev-1", "ev-2"}));
    // No temporary file is left behind.
    bool exists = true;
    std::vector<uint8_t> bytes;
    // Reading a missing file succeeds and clears exists, so this checks that nothing named path
    // plus ".tmp" remains.
    ASSERT_TRUE(read_outbox_file(path() + ".tmp", bytes, exists, error));
    EXPECT_FALSE(exists);
}

TEST_F(OutboxFileTest, DamagedFileLoadsWhatChecksOutReportsOnceAndIsRewritten) {
    std::vector<uint8_t> bytes = encode_outbox_file({unlock("a", "1"), unlock("b", "2")});
    // Dropping three bytes lands inside the second record's trailing checksum, so only the first
    // record checks out.
    bytes.resize(bytes.size() - 3);  // the second record cut short
    {
        SdkError error;
        ASSERT_TRUE(replace_outbox_file(path(), bytes, error)) << error.message;
    }
    AchievementOutbox outbox(path());
    SdkError error, damage;
    ASSERT_TRUE(outbox.load(error, damage));
    // Damage is reported through the separate damage error while load itself still returns true,
    // and the message gives the number of entries kept.
    EXPECT_EQ(damage.code, outbox_errors::kDamaged);
    EXPECT_NE(damage.message.find("1 entries kept"), std::string::npos) << damage.message;
    EXPECT_EQ(event_ids(outbox.entries()), (std::vector<std::string>{"ev-1"}));

    // A fresh instance loads without damage, which shows the damaged load rewrote the file with
    // the kept entry, so the damage is reported only once.
    AchievementOutbox again(path());
    SdkError second_damage;
    ASSERT_TRUE(again.load(error, second_damage));
    EXPECT_TRUE(second_damage.empty()) << second_damage.message;
    EXPECT_EQ(event_ids(again.entries()), (std::vector<std::string>{"ev-1"}));
}

TEST_F(OutboxFileTest, FullOutboxMergesOldestProgressThenRefuses) {
    // Capacity 3, so the fourth add forces a merge.
    AchievementOutbox outbox(path(), 3);
    SdkError error, damage;
    ASSERT_TRUE(outbox.load(error, damage));
    ASSERT_TRUE(outbox.add(progress("p", "1"), error));
    ASSERT_TRUE(outbox.add(unlock("u", "2"), error));
    ASSERT_TRUE(outbox.add(progress("p", "3"), error));
    // Full: the oldest report of "p" is merged into the newer one, which now
    // answers both calls.
    ASSERT_TRUE(outbox.add(unlock("v", "4"), error)) << error.message;
    // The older report rq-1 was folded into the newer rq-3, which keeps its slot; its request ids
    // list the newer id first, then the merged one.
    auto entries = outbox.entries();
    EXPECT_EQ(event_ids(entries), (std::vector<std::string>{"ev-2", "ev-3", "ev-4"}));
    EXPECT_EQ(entries[1].request_ids, (std::vector<std::string>{"rq-3", "rq-1"}));
    // Nothing left to merge: refused, and nothing already accepted is lost.
    EXPECT_FALSE(outbox.add(unlock("w", "5"), error));
    EXPECT_EQ(error.code, outbox_errors::kFull);
    // The refusal left the file untouched: the disk holds the same three entries as memory.
    AchievementOutbox on_disk(path());
    ASSERT_TRUE(on_disk.load(error, damage));
    EXPECT_EQ(event_ids(on_disk.entries()), (std::vector<std::string>{"ev-2", "ev-3", "ev-4"}));
    // A new report of a key already waiting merges with it instead.
    ASSERT_TRUE(outbox.add(progress("p", "6"), error)) << error.message;
    entries = outbox.entries();
    // Here the new report survives and takes its place at the end, carrying rq-3 and rq-1, while
    // ev-3 leaves its old slot; in both merges the newest report is the one kept.
    EXPECT_EQ(event_ids(entries), (std::vector<std::string>{"ev-2", "ev-4", "ev-6"}));
    EXPECT_EQ(entries[2].request_ids, (std::vector<std::string>{"rq-6", "rq-3", "rq-1"}));
}

// A file written before entries kept their time and attempts loads whole;
// its entries count their age from the load and start with no attempts.
TEST_F(OutboxFileTest, FileOfTheFirstFormatLoadsAndIsStamped) {
    // The header bytes come from kOutboxFileMagic; the records that follow are built in the first
    // format.
    std::vector<uint8_t> bytes(kOutboxFileMagic, kOutboxFileMagic + kOutboxHeaderSize);
    for (const char* key : {"a", "b"}) {
        const std::vector<uint8_t> record = first_format_record(key, std::string("rq-") + key);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    SdkError error, damage;
    ASSERT_TRUE(replace_outbox_file(path(), bytes, error)) << error.message;
    // Taken before the load, so any stamp applied during load is at least this value.
    const int64_t before = wall_ms();
    AchievementOutbox outbox(path());
    ASSERT_TRUE(outbox.load(error, damage)) << error.message;
    EXPECT_TRUE(damage.empty()) << damage.message;
    const auto entries = outbox.entries();
    ASSERT_EQ(event_ids(entries), (std::vector<std::string>{"ev-a", "ev-b"}));
    for (const auto& e : entries) {
        EXPECT_GE(e.accepted_at_ms, before);
        EXPECT_EQ(e.attempts, 0u);
        EXPECT_EQ(e.request_ids.front(), "rq-" + e.achievement_key);
    }
}

TEST_F(OutboxFileTest, UnwritableFolderRefusesTheEntry) {
    // A file where the folder should be.
    SdkError error;
    // A one-byte file named "blocker" means no folder of that name can be created under it.
    ASSERT_TRUE(replace_outbox_file(area_.file("blocker"), {1}, error));
    AchievementOutbox outbox(area_.file("blocker/outbox.dat"));
    // No load is done first; the add still fails with kUnavailable and leaves nothing in memory
    // either.
    EXPECT_FALSE(outbox.add(unlock("a", "1"), error));
    EXPECT_EQ(error.code, outbox_errors::kUnavailable);
    EXPECT_EQ(outbox.size(), 0u);
}

// --- retries, back-off and the bounds --------------------------------------------

using std::chrono::milliseconds;
using Time = AchievementOutbox::Clock::time_point;

TEST(OutboxAnswers, OnlyTheTwoCodesOfADesktopThatCannotHandleItNowAreRetried) {
    // Each row gives a result and whether the outbox should treat it as final: success is always
    // final, and a failure is retryable only for the two exact upper-case codes.
    const struct {
        bool success;
        const char* code;
        bool final;
    } cases[] = {
        {true, "OK", true},
        {true, "DESKTOP_SESSION_REQUIRED", true},  // success decides
        {false, "DESKTOP_SESSION_REQUIRED", false},
        {false, "DESKTOP_SESSION_BRIDGE_ERROR", false},
        {false, "INVALID_INPUT", true},
        {false, "FORBIDDEN", true},
        {false, "ACHIEVEMENT_SERVICE_BUSY", true},  // a code the library does not know
        {false, "", true},
        {false, "desktop_session_required", true},  // codes compare exactly
    };
    for (const auto& c : cases) {
        DesktopCommandResult result;
        result.success = c.success;
        result.code = c.code;
        EXPECT_EQ(is_final_outbox_answer(result), c.final) << c.success << " " << c.code;
    }
}

class OutboxRetryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(area_.ok()); }

    std::unique_ptr<AchievementOutbox> open(OutboxRetryLimits limits) {
        // Capacity 1000 keeps bounding and merging out of the retry tests.
        auto outbox = std::make_unique<AchievementOutbox>(area_.file("outbox.dat"), 1000, limits);
        SdkError error, damage;
        EXPECT_TRUE(outbox->load(error, damage)) << error.message;
        return outbox;
    }

    // The request ids of the entries of app 4242 written at `now`.
    static std::vector<std::string> send_due(AchievementOutbox& outbox, Time now, std::vector<OutboxGiveUp>& gave_up,
                                             milliseconds answer_timeout = milliseconds(30000)) {
        // Takes up to 32 due entries of app 4242 at the given time and returns the first request
        // id of each; entries given up instead of sent are appended to gave_up.
        std::vector<std::string> ids;
        for (const auto& e : outbox.take_due(4242, 32, now, answer_timeout, gave_up)) {
            ids.push_back(e.request_ids.front());
        }
        return ids;
    }

    PrivateArea area_;
};

// Each retryable answer puts the entry back after a wait that doubles up to
// the longest; the answer to the last attempt gives the entry up.
TEST_F(OutboxRetryTest, BackOffDoublesUpToTheLongestAndTheLastAttemptGivesUp) {
    // Four attempts, waiting 1000 ms after the first failure, then doubling with a 3000 ms cap:
    // 1000, 2000, 4000 capped to 3000.
    OutboxRetryLimits limits;
    limits.max_attempts = 4;
    limits.first_retry_wait = milliseconds(1000);
    limits.longest_retry_wait = milliseconds(3000);
    auto outbox = open(limits);
    SdkError error;
    OutboxEntry merged = unlock("a", "1");
    merged.request_ids.push_back("rq-merged");
    ASSERT_TRUE(outbox->add(merged, error)) << error.message;

    // Time{} is the clock's zero point; every call gets its time passed in, so the test steps time
    // forward without sleeping.
    Time now{};
    std::vector<OutboxGiveUp> gave_up;
    std::vector<std::string> answered;
    OutboxGiveUp last;
    const milliseconds expected_waits[] = {milliseconds(1000), milliseconds(2000), milliseconds(3000)};
    for (const milliseconds wait : expected_waits) {
        ASSERT_EQ(send_due(*outbox, now, gave_up), (std::vector<std::string>{"rq-1"}));
        EXPECT_FALSE(outbox->has_due(4242, now)) << "an entry awaiting its answer is not written twice";
        // A false second argument marks the answer as not final, so the entry goes back to wait
        // for its back-off.
        ASSERT_EQ(outbox->answer("rq-1", false, now, answered, last), OutboxAnswer::retrying);
        EXPECT_EQ(outbox->next_wake(4242), now + wait);
        // One millisecond before the wait ends, the entry is neither due nor sent.
        EXPECT_FALSE(outbox->has_due(4242, now + wait - milliseconds(1)));
        EXPECT_TRUE(send_due(*outbox, now + wait - milliseconds(1), gave_up).empty());
        now += wait;
        EXPECT_TRUE(outbox->has_due(4242, now));
    }
    // This is the fourth attempt; a non-final answer now reaches max_attempts and gives the entry
    // up.
    ASSERT_EQ(send_due(*outbox, now, gave_up), (std::vector<std::string>{"rq-1"}));
    EXPECT_EQ(outbox->answer("rq-1", false, now, answered, last), OutboxAnswer::gave_up);
    EXPECT_EQ(last.cause, OutboxGiveUp::Cause::attempts);
    EXPECT_EQ(last.attempts, 4u);
    // The give-up arrives through the answer's out parameter, with every request id including the
    // merged one, so gave_up from take_due stays empty.
    EXPECT_EQ(last.request_ids, (std::vector<std::string>{"rq-1", "rq-merged"}));
    EXPECT_TRUE(gave_up.empty());
    EXPECT_EQ(outbox->size(), 0u);
    // The give-up reaches the file only after flush; reopening shows it is gone on disk too.
    ASSERT_TRUE(outbox->flush(error));
    EXPECT_EQ(open(limits)->size(), 0u) << "given up on the disk too";
}

// No answer by the deadline counts as a retryable answer; a late answer
// still completes the entry.
TEST_F(OutboxRetryTest, AnAttemptWithoutAnswerIsRetriedAndALateAnswerStillCounts) {
    // Two attempts, a 500 ms first wait, and the default longest wait.
    OutboxRetryLimits limits;
    limits.max_attempts = 2;
    limits.first_retry_wait = milliseconds(500);
    auto outbox = open(limits);
    SdkError error;
    ASSERT_TRUE(outbox->add(unlock("a", "1"), error));
    ASSERT_TRUE(outbox->add(unlock("b", "2"), error));
    Time now{};
    std::vector<OutboxGiveUp> gave_up;
    // Each attempt's answer is due 300 ms after it is written.
    ASSERT_EQ(send_due(*outbox, now, gave_up, milliseconds(300)), (std::vector<std::string>{"rq-1", "rq-2"}));
    // While an entry waits for its answer, its next wake is the answer deadline.
    EXPECT_EQ(outbox->next_wake(4242), now + milliseconds(300));
    EXPECT_TRUE(outbox->expire(now + milliseconds(299)).empty());
    // An entry awaiting an answer is not due again, even long after the deadline, until expire has
    // handled it.
    EXPECT_FALSE(outbox->has_due(4242, now + milliseconds(1000)));
    now += milliseconds(300);
    // Expiring at the deadline counts as a retryable answer: the first of two attempts is not
    // given up, so nothing is returned, and the entry waits the 500 ms back-off.
    EXPECT_TRUE(outbox->expire(now).empty());
    EXPECT_EQ(outbox->next_wake(4242), now + milliseconds(500));
    now += milliseconds(500);
    ASSERT_EQ(send_due(*outbox, now, gave_up, milliseconds(300)), (std::vector<std::string>{"rq-1", "rq-2"}));

    std::vector<std::string> answered;
    OutboxGiveUp last;
    EXPECT_EQ(outbox->answer("rq-1", true, now, answered, last), OutboxAnswer::completed);
    EXPECT_EQ(answered, (std::vector<std::string>{"rq-1"}));
    // The second's last attempt goes unanswered too.
    const auto expired = outbox->expire(now + milliseconds(300));
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].request_ids, (std::vector<std::string>{"rq-2"}));
    EXPECT_EQ(expired[0].attempts, 2u);
    EXPECT_EQ(outbox->size(), 0u);
    // A late answer for an entry already given up is not matched to anything.
    EXPECT_EQ(outbox->answer("rq-2", true, now, answered, last), OutboxAnswer::not_ours);
}

// Attempts count across runs: an entry tried in an earlier run has fewer
// left, and one that used them all is given up before it is written again.
TEST_F(OutboxRetryTest, AttemptsAreKeptOnTheDiskAcrossRuns) {
    OutboxRetryLimits limits;
    limits.max_attempts = 2;
    SdkError error;
    Time now{};
    std::vector<OutboxGiveUp> gave_up;
    {
        auto run = open(limits);
        ASSERT_TRUE(run->add(unlock("a", "1"), error));
        ASSERT_TRUE(run->add(unlock("b", "2"), error));
        // Each run calls begin_session before taking due entries.
        run->begin_session();
        // The attempt is counted when the entry is taken and saved by flush, so the next run sees
        // one attempt already used.
        send_due(*run, now, gave_up);  // the session ends before any answer
        ASSERT_TRUE(run->flush(error)) << error.message;
    }
    {
        auto run = open(limits);
        const auto entries = run->entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].attempts, 1u);
        run->begin_session();
        ASSERT_EQ(send_due(*run, now, gave_up), (std::vector<std::string>{"rq-1", "rq-2"}));
        std::vector<std::string> answered;
        OutboxGiveUp last;
        // Only rq-1 is answered; rq-2 is saved with both of its attempts used.
        EXPECT_EQ(run->answer("rq-1", true, now, answered, last), OutboxAnswer::completed);
        ASSERT_TRUE(run->flush(error)) << error.message;
    }
    auto run = open(limits);
    run->begin_session();
    // The third run gives rq-2 up at take_due, before writing it, and reports it through gave_up.
    EXPECT_TRUE(send_due(*run, now, gave_up).empty());
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_EQ(gave_up[0].request_ids, (std::vector<std::string>{"rq-2"}));
    EXPECT_EQ(gave_up[0].cause, OutboxGiveUp::Cause::attempts);
    EXPECT_EQ(run->size(), 0u);
}

TEST_F(OutboxRetryTest, AnEntryOlderThanTheAgeBoundIsGivenUpUnsent) {
    OutboxRetryLimits limits;
    limits.max_age = std::chrono::hours(24);
    OutboxEntry old_call = unlock("old", "1");
    // Stamps 25 and 23 hours back put one entry on each side of the 24-hour bound.
    old_call.accepted_at_ms = wall_ms() - 25 * 3600 * 1000LL;
    // The old entry already has an attempt recorded; it is still given up with cause age.
    old_call.attempts = 1;
    OutboxEntry recent_call = unlock("recent", "2");
    recent_call.accepted_at_ms = wall_ms() - 23 * 3600 * 1000LL;
    SdkError error;
    ASSERT_TRUE(replace_outbox_file(area_.file("outbox.dat"), encode_outbox_file({old_call, recent_call}), error));
    auto outbox = open(limits);
    std::vector<OutboxGiveUp> gave_up;
    EXPECT_EQ(send_due(*outbox, Time{}, gave_up), (std::vector<std::string>{"rq-2"}));
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_EQ(gave_up[0].cause, OutboxGiveUp::Cause::age);
    EXPECT_EQ(gave_up[0].request_ids, (std::vector<std::string>{"rq-1"}));
    EXPECT_EQ(event_ids(outbox->entries()), (std::vector<std::string>{"ev-2"}));
}

// --- replay by the session client --------------------------------------------

class OutboxReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(area_.ok());
        // Client and scripted desktop talk over an in-memory pipe network instead of a real pipe.
        network_ = MemoryPipeNetwork::create();
        client_ = std::make_unique<DesktopSessionClient>(std::make_unique<MemoryDesktopPlatform>(network_));
        log_ = std::make_unique<EventLog>(*client_);
        open_outbox();
    }
    void TearDown() override { client_->disconnect(); }

    // Can be called again after SetUp to change the limits; the new outbox uses the same file and
    // replaces the one the client holds.
    void open_outbox(OutboxRetryLimits limits = {}) {
        auto outbox = std::make_shared<AchievementOutbox>(area_.file("outbox.dat"), 1000, limits);
        SdkError error, damage;
        ASSERT_TRUE(outbox->load(error, damage)) << error.message;
        outbox_ = outbox;
        client_->set_outbox(outbox);
    }

    static DesktopSessionOptions options() {
        DesktopSessionOptions o;
        o.app_id = 4242;
        o.executable_path = "/games/demo/demo";
        o.launch_desktop_if_needed = false;
        return o;
    }

    ScriptedDesktop attach() {
        // Listening must come before attach so the client's connection attempt finds the name.
        network_->listen("zeq-test-desktop");
        EXPECT_TRUE(client_->attach(options()));
        return accept();
    }

    ScriptedDesktop accept() {
        // Waits up to kGenerous for the client to connect, then plays the attach handshake and
        // accepts; also used alone when the client reconnects by itself.
        auto end = network_->accept("zeq-test-desktop", kGenerous);
        EXPECT_TRUE(end) << "the client never connected";
        ScriptedDesktop desktop(std::move(end));
        desktop.expect_attach_and_accept(true);
        return desktop;
    }

    PrivateArea area_;
    std::shared_ptr<MemoryPipeNetwork> network_;
    std::unique_ptr<DesktopSessionClient> client_;
    std::unique_ptr<EventLog> log_;
    std::shared_ptr<AchievementOutbox> outbox_;
};

TEST_F(OutboxReplayTest, CallsBeforeAttachAreReplayedFirstInOrder) {
    // Calls made with no desktop still get 32-character request ids and raise no error.
    const std::string first = client_->send_achievement_command(unlock("a", "1"));
    const std::string second = client_->send_achievement_command(progress("b", "2"));
    ASSERT_EQ(first.size(), 32u) << describe(log_->events());
    ASSERT_EQ(second.size(), 32u);
    log_->poll();
    EXPECT_TRUE(log_->of_kind(Kind::error).empty()) << describe(log_->events());

    ScriptedDesktop desktop = attach();
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached));
    // A plain command sent after attach arrives after both replayed entries, showing stored
    // entries go out first and in the order accepted.
    const std::string ping = client_->send_command(1, 0, "", "", {});
    const auto a = desktop.expect_command();
    const auto b = desktop.expect_command();
    EXPECT_EQ(a.request_id(), first);
    EXPECT_EQ(a.command(), command_type::kUnlockAchievement);
    EXPECT_EQ(a.string_value(), "a");
    EXPECT_EQ(a.content_json(), "{\"eventId\":\"ev-1\",\"occurredAt\":1700000000}");
    EXPECT_EQ(b.request_id(), second);
    EXPECT_EQ(desktop.expect_command().request_id(), ping);
    desktop.send_result(first, true);
    desktop.send_result(second, true);
    ASSERT_TRUE(log_->wait_for_kind(Kind::command_completed, 2)) << describe(log_->events());
    const auto done = log_->of_kind(Kind::command_completed);
    EXPECT_EQ(done[0].result.request_id, first);
    EXPECT_EQ(done[1].result.request_id, second);
    // Answered: gone from the outbox and, after the pass that follows, from the disk.
    EXPECT_EQ(outbox_->size(), 0u);
    client_->disconnect();
    AchievementOutbox on_disk(area_.file("outbox.dat"));
    SdkError error, damage;
    ASSERT_TRUE(on_disk.load(error, damage));
    EXPECT_EQ(on_disk.size(), 0u);
}

// A detach before the answer keeps the entry; the next session sends it with
// the same request and event id. A retryable failure whose back-off outlasts
// the session also comes back then; a final one completes it.
TEST_F(OutboxReplayTest, UnansweredOrRetryableEntriesComeBackNextSession) {
    OutboxRetryLimits limits;
    limits.first_retry_wait = std::chrono::minutes(10);  // longer than this session
    open_outbox(limits);
    const std::string kept = client_->send_achievement_command(unlock("a", "1"));
    const std::string refused = client_->send_achievement_command(unlock("b", "2"));
    ScriptedDesktop desktop = attach();
    const auto first_try = desktop.expect_command();
    const auto refused_try = desktop.expect_command();
    // The bridge error is retryable, and the 10-minute back-off keeps the entry from being sent
    // again in this session.
    desktop.send_result(refused, false, "DESKTOP_SESSION_BRIDGE_ERROR");  // retrying may help
    pb::DesktopSessionServerMessage detach;
    detach.mutable_detached()->set_reason("maintenance");
    desktop.send(detach);
    ASSERT_TRUE(log_->wait_for_kind(Kind::detached));
    // Neither call is completed: one has no answer and the other is waiting to be retried.
    EXPECT_TRUE(log_->of_kind(Kind::command_completed).empty()) << describe(log_->events());
    EXPECT_EQ(outbox_->size(), 2u);

    // No new attach is made: after the detach the client reconnects on its own to the name still
    // being listened on.
    ScriptedDesktop again = accept();
    const auto second_try = again.expect_command();
    EXPECT_EQ(second_try.request_id(), first_try.request_id());
    EXPECT_EQ(second_try.content_json(), first_try.content_json());
    const auto refused_again = again.expect_command();
    // The refused entry comes back at once in the new session, despite its unfinished 10-minute
    // wait.
    EXPECT_EQ(refused_again.request_id(), refused_try.request_id());
    again.send_result(kept, true);
    again.send_result(refused, false, "FORBIDDEN");  // retrying cannot change it
    ASSERT_TRUE(log_->wait_for_kind(Kind::command_completed, 2)) << describe(log_->events());
    const auto done = log_->of_kind(Kind::command_completed);
    EXPECT_TRUE(done[0].result.success);
    EXPECT_EQ(done[1].result.code, "FORBIDDEN");
    EXPECT_EQ(outbox_->size(), 0u);
}

TEST_F(OutboxReplayTest, EntriesOfAnotherAppWaitAndRefusalsAreErrors) {
    // The app 9 entry is accepted and kept, even though the session attaches as app 4242.
    client_->send_achievement_command(entry(command_type::kUnlockAchievement, "other", "ev-9", "", 9));
    // An entry with app id 0 is refused with an empty request id, and the refusal is reported as
    // an error event.
    EXPECT_EQ(client_->send_achievement_command(entry(command_type::kUnlockAchievement, "none", "ev-0", "", 0)), "");
    ScriptedDesktop desktop = attach();
    ASSERT_TRUE(log_->wait_for_kind(Kind::attached));
    const std::string ping = client_->send_command(1, 0, "", "", {});
    EXPECT_EQ(desktop.expect_command().request_id(), ping);  // app 9's entry is not sent to app 4242
    EXPECT_EQ(outbox_->size(), 1u);
    log_->poll();
    const auto errors = log_->of_kind(Kind::error);
    // Exactly one error, the app id refusal; the waiting app 9 entry raises none.
    ASSERT_EQ(errors.size(), 1u) << describe(log_->events());
    EXPECT_EQ(errors[0].error.code, "APP_ID_REQUIRED");
}

}  // namespace
}  // namespace zeq::desktop
