// python_answer_fuzz.cpp - arbitrary answer bytes and lengths through
// PythonIterator into a PYTHON_EVAL block's ANSWER, with arbitrary commands
// (any length byte) on the way out.
//
// One PLC runs on the sim backend for the whole run, the block executing in
// every cycle on the PLC thread; a host thread loops in PythonIterator and
// answers each request with the bytes the current input gives it. For every
// answer of the input, one request goes round: rising edge, cycle (queued),
// the host takes it, answers, and the next cycle collects. Properties:
//   1. The request text the host receives is the command's characters, its
//      length byte cut to 0..126, and is zero-terminated right after them;
//      the block's identity is the record's address.
//   2. The collected ANSWER is the answer text up to its first zero byte, cut
//      to 126 characters (a null answer gives the empty string); DONE is TRUE
//      and the request is back to idle. A forced ANSWER keeps its forced
//      value. No flags byte of the record changes.
//   3. Every request is answered within a bounded wait (no lost wake-up).
// The answer is a heap block of exactly its bytes: a read past its zero byte
// is a heap overflow that AddressSanitizer reports.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "platform/sim.h"
#include "plc_veldra.h"
#include "py_ext.h"
#include "python_blocks.h"

namespace {

PYTHON_EVAL block;

void run_block() { PYTHON_EVAL_body__(&block); }

// ---- the host's Python thread -------------------------------------------------

std::mutex host_mutex;
std::condition_variable host_cond;
std::optional<std::string> taken_text;  // the request the host received
void *taken_id = nullptr;
bool answer_ready = false;
const char *next_answer = nullptr;

void host_loop() {
    const char *answer = nullptr;
    for (;;) {
        void *id = nullptr;
        char *request = PythonIterator(const_cast<char *>(answer), &id);
        if (!request) return;
        std::unique_lock lock(host_mutex);
        taken_text = std::string(request);
        taken_id = id;
        host_cond.notify_all();
        host_cond.wait(lock, [] { return answer_ready; });
        answer_ready = false;
        answer = next_answer;
    }
}

template <class F>
bool within_bound(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

iec::DINT request_state() {
    LockPython();
    const iec::DINT s = iec::read(block.REQUEST_STATE);
    UnLockPython();
    return s;
}

uint8_t flags_sum() {
    return static_cast<uint8_t>(block.EN.flags | block.ENO.flags | block.EXECUTE.flags | block.COMMAND.flags |
                                block.DONE.flags | block.REQUEST_STATE.flags | block.MAILBOX.flags |
                                block.CAPTURED.flags | block.EXECUTE_PREV.flags | block.PENDING.flags);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz::enter_private_workdir(argc, argv);
    plc::sim::reset();
    plc::sim::set_wall_clock(1'700'000'000, 0);
    if (startPLC(0, nullptr) != 0) std::abort();
    PYTHON_EVAL_init__(&block, 0);
    plc::testing::set_python_cycle_hook(run_block);
    static std::thread host(host_loop);
    // At exit, before the statics above are destroyed: the stop makes the
    // host's PythonIterator return null, and the host thread ends.
    std::atexit([] {
        plc::testing::set_python_cycle_hook(nullptr);
        stopPLC();
        if (host.joinable()) host.join();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int rounds = 0;
    while (in.remaining_bytes() > 0 && rounds++ < 8) {
        // The command: any length byte, any characters.
        iec::STRING command{};
        const std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(sizeof command);
        if (!raw.empty()) std::memcpy(&command, raw.data(), raw.size());
        iec::store(block.COMMAND.value, command);
        // The answer: null, or a block of exactly its bytes ending in a zero.
        const bool null_answer = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const bool force_answer = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const size_t length = in.ConsumeIntegralInRange<size_t>(0, 300);
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(length);
        if (bytes.size() < length) bytes.resize(length, 'x');
        std::unique_ptr<char[]> answer(new char[length + 1]);
        if (length) std::memcpy(answer.get(), bytes.data(), length);
        answer[length] = '\0';

        iec::STRING forced_value{};
        forced_value.len = 6;
        std::memcpy(forced_value.body, "forced", 6);
        if (force_answer) {
            iec::store(block.ANSWER.value, forced_value);
            iec::store(block.ANSWER.flags, uint8_t{VAR_FLAG_FORCE});
        }

        iec::store(block.EXECUTE.value, iec::BOOL{1});
        plc::sim::cycle(20);  // rising edge: queued, the host woken at the cycle's end
        {
            std::unique_lock lock(host_mutex);
            const bool taken = host_cond.wait_for(lock, std::chrono::seconds(10), [] { return taken_text.has_value(); });
            FUZZ_CHECK(taken, "the host never received the queued request");
            const int cut = command.len < 0 ? 0 : (command.len > STR_MAX_LEN ? STR_MAX_LEN : command.len);
            FUZZ_CHECK(taken_text->size() <= static_cast<size_t>(cut), "request text of %zu characters for a length byte %d",
                       taken_text->size(), command.len);
            // Up to a zero character inside the command, the text is its characters.
            const size_t expect = strnlen(command.body, static_cast<size_t>(cut));
            FUZZ_CHECK(taken_text->size() == expect && std::memcmp(taken_text->data(), command.body, expect) == 0,
                       "request text differs from the command");
            FUZZ_CHECK(taken_id == &block, "the request names another block");
            taken_text.reset();
            next_answer = null_answer ? nullptr : answer.get();
            answer_ready = true;
            host_cond.notify_all();
        }
        FUZZ_CHECK(within_bound([] { return request_state() == EVAL_ANSWERED; }), "the answer never reached the block");
        plc::sim::cycle(20);  // collects
        const iec::STRING got = iec::read(block.ANSWER);
        if (force_answer) {
            FUZZ_CHECK(std::memcmp(&got, &forced_value, sizeof got) == 0, "a forced ANSWER was written");
            iec::store(block.ANSWER.flags, uint8_t{0});
        } else {
            const size_t want = null_answer ? 0 : strnlen(answer.get(), STR_MAX_LEN);
            FUZZ_CHECK(got.len >= 0 && static_cast<size_t>(got.len) == want, "ANSWER of length %d, answer of %zu", got.len,
                       want);
            FUZZ_CHECK(std::memcmp(got.body, answer.get(), want) == 0, "ANSWER differs from the answer");
        }
        FUZZ_CHECK(iec::read(block.DONE) == 1, "DONE is FALSE after the collection");
        FUZZ_CHECK(request_state() == EVAL_IDLE && iec::read(block.PENDING) == 0, "the request did not return to idle");
        FUZZ_CHECK(flags_sum() == 0, "a flags byte of the record changed");
        iec::store(block.EXECUTE.value, iec::BOOL{0});
        plc::sim::cycle(20);
        FUZZ_CHECK(iec::read(block.DONE) == 0, "DONE stays TRUE with EXECUTE FALSE");
    }
    return 0;
}
