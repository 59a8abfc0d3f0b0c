// The sequence analysis's records apart from the host's tree: what each
// flow record, Navrel record and missing-block report is found to be, on the
// first pass and again on a later one.
//
//   sequence_core_test

#include "sequence-core.h"

#include <cstdio>
#include <cstring>

namespace {

// Counts the expectations that did not hold across all the tests. Only expect adds to it, and main
// turns any count above zero into exit status 1.
int failures = 0;

// A failed check is printed and counted, but the run goes on, so one run can show several
// failures. The caller therefore has to guard its own pointers afterwards, as test_flows does with
// continue when no record comes back. The step is a label only: a frame number in most tests, a
// table position in the report test.
void expect(bool ok, const char *what, unsigned step)
{
    if (!ok) {
        fprintf(stderr, "step %u: %s\n", step, what);
        ++failures;
    }
}

const uint8_t source_ip[4] = { 10, 0, 0, 1 };
const uint8_t other_ip[4] = { 10, 0, 0, 2 };
const uint8_t target_ip[4] = { 10, 0, 0, 9 };

// Kept at namespace scope because keys() hands out pointers to them, which must outlive the call.
// Frame numbers index arrivals directly, so a test may not use a frame above 255.
address source_address, other_address, target_address;
nstime_t arrivals[256]; /* frame N arrives at N s */

// Builds the keys of one datagram to target_ip, with the same ports each time. Only the frame, its
// arrival time and the source differ between calls.
DatagramKeys keys(uint32_t frame, const uint8_t (&from)[4] = source_ip)
{
    set_address(&source_address, AT_IPv4, 4, source_ip);
    set_address(&other_address, AT_IPv4, 4, other_ip);
    set_address(&target_address, AT_IPv4, 4, target_ip);
    arrivals[frame].secs = frame;
    DatagramKeys k{};
    k.frame = frame;
    k.layer = 3;
    k.src = &from == &source_ip ? &source_address : &other_address;
    k.dst = &target_address;
    k.src_port = 40000;
    k.dst_port = 5555;
    k.arrival = &arrivals[frame];
    return k;
}

// One captured sequence number and what the analysis should say of it. For example, 14 after 11
// gives lost 2, and 12 arriving afterwards is late and brings lost_so_far from 2 down to 1.
struct FlowStep {
    uint32_t sequence;
    uint32_t lost;
    uint32_t duplicate_of; // a frame, 0 for none
    bool late;
    // Set where the number is too far behind to be late: 5 after 3000 starts a new run, while
    // 0xFFFFFFF0 after 6 is only 22 behind and counts as late. A restart keeps the losses already
    // counted.
    bool restart;
    uint64_t lost_so_far;  // the flow's numbers never captured after this step
};

// One flow, frame i + 1 carrying steps[i].
const FlowStep flow_steps[] = {
    { 10, 0, 0, false, false, 0 },
    { 11, 0, 0, false, false, 0 },
    { 14, 2, 0, false, false, 2 },      // 12 and 13 skipped
    { 12, 0, 0, true, false, 1 },       // one of them arrives late
    { 12, 0, 4, false, false, 1 },      // and again: a duplicate of frame 4
    { 14, 0, 3, false, false, 1 },
    { 15, 0, 0, false, false, 1 },
    { 3000, 2984, 0, false, false, 2985 },
    { 5, 0, 0, false, true, 2985 },     // far behind: a new run
    { 6, 0, 0, false, false, 2985 },
    { 5, 0, 9, false, false, 2985 },    // a duplicate within the new run only
    { 0xFFFFFFF0u, 0, 0, true, false, 3005 }, // 22 behind, as a 32-bit counter: 20 more never seen
    { 7, 0, 0, false, false, 3005 },
};

void test_flows(SequenceState &state)
{
    const uint8_t name[flow_name_size] = { 'f', 'l', 'o', 'w', 0, 'x', 'y', 'z' };
    const uint8_t same_name[flow_name_size] = { 'f', 'l', 'o', 'w', 0, 0, 0, 0 };
    const FlowState *flow = nullptr;
    unsigned frame = 0;
    for (const FlowStep &step : flow_steps) {
        ++frame;
        PduAnalysisCursor cursor;
        // Each PDU gets a fresh cursor; the final true marks the first pass, in which records are
        // made.
        begin_pdu_records(cursor, state, keys(frame), true);
        // The bytes after the name's first zero are not part of it.
        const FlowRecord *record = find_flow_record(cursor, frame % 2 ? name : same_name, step.sequence);
        expect(record != nullptr, "a first pass gives a record", frame);
        if (record == nullptr)
            continue;
        if (flow == nullptr)
            flow = record->flow;
        expect(record->flow == flow, "one flow for the name, the addresses and the ports", frame);
        expect(record->frame == frame, "the record's frame", frame);
        // Holds because this flow alone uses the frames from 1 on without a gap; frame 1 expects
        // 0, for no earlier frame.
        expect(record->previous_frame == frame - 1, "the flow's previous frame", frame);
        expect(record->lost == step.lost, "numbers lost", frame);
        expect(record->duplicate_of == step.duplicate_of, "duplicate of", frame);
        expect(record->late == step.late, "late", frame);
        expect(record->restart == step.restart, "restart", frame);
        // Read from the flow itself, not from the record, so it has to be checked before the next
        // step changes the total.
        expect(flow_numbers_lost(*flow) == step.lost_so_far, "the flow's numbers lost so far", frame);
        expect(pdu_records(cursor) != nullptr && pdu_records(cursor)->flows == record, "kept for the PDU", frame);
    }

    // Another source address is another flow, numbered after the first;
    // its counter wraps from the highest number to 0, one ahead.
    const uint32_t wrapping[][2] = { { 0xFFFFFFFEu, 0 }, { 0xFFFFFFFFu, 0 }, { 0, 0 }, { 2, 1 } };
    for (const auto &step : wrapping) {
        PduAnalysisCursor cursor;
        begin_pdu_records(cursor, state, keys(++frame, other_ip), true);
        const FlowRecord *other = find_flow_record(cursor, name, step[0]);
        expect(other->flow != flow && other->flow->ordinal == flow->ordinal + 1, "a second flow", frame);
        expect(other->lost == step[1] && !other->late && !other->restart && other->duplicate_of == 0,
               "a wrapping counter", frame);
        // The flow's total can be compared with the step's own loss because only the last step
        // loses anything: 2 after 0 skips 1.
        expect(flow_numbers_lost(*other->flow) == step[1], "its numbers lost", frame);
    }

    // A later pass finds each PDU's records again, in any order, without new state.
    for (unsigned again = frame; again >= 1; --again) {
        PduAnalysisCursor later;
        // The default source is used even for the frames sent from other_ip, and 99999 below is a
        // number no step carried. The expected records must therefore be found without matching
        // either one.
        begin_pdu_records(later, state, keys(again), false);
        const FlowRecord *record = find_flow_record(later, name, 99999);
        expect(record != nullptr && record->frame == again, "a later pass finds the first pass's record", again);
        // The same cursor has already passed the PDU's single record, so a second request must
        // give null.
        expect(find_flow_record(later, name, 99999) == nullptr, "a PDU's records end", again);
    }
    PduAnalysisCursor unseen;
    begin_pdu_records(unseen, state, keys(frame + 1), false);
    expect(pdu_records(unseen) == nullptr && find_flow_record(unseen, name, 1) == nullptr,
           "a PDU the first pass did not analyse has no records", frame + 1);
}

// One block of a message as it is reported, followed by the message's expected state after it.
struct BlockStep {
    int32_t total;
    int32_t block;
    bool repair;
    uint32_t duplicate_of;
    uint32_t source_blocks;
    uint32_t repair_blocks;
    bool total_changed;
    bool complete;
};

// These are frames 101 to 106. Completion counts distinct source blocks only: the fourth step has
// two source blocks and one repair block and is not complete, while the fifth brings the third
// source block and is.
const BlockStep block_steps[] = {
    { 3, 0, false, 0, 1, 0, false, false },
    { 3, 0, true, 0, 1, 1, false, false },  // a repair block of the same number is another block
    { 3, 0, false, 101, 1, 1, false, false },
    { 4, 2, false, 0, 2, 1, true, false },  // the total as first stated counts
    { 3, 1, false, 0, 3, 1, false, true },
    { 3, 5, false, 0, 4, 1, false, false }, // complete once only
};

void test_messages(SequenceState &state)
{
    const uint8_t key[session_key_size] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    // The first step becomes frame 101, clear of the frames test_flows used in the same state. The
    // 101 in block_steps depends on this start.
    unsigned frame = 100;
    const MessageState *message = nullptr;
    for (const BlockStep &step : block_steps) {
        ++frame;
        PduAnalysisCursor cursor;
        begin_pdu_records(cursor, state, keys(frame), true);
        const MessageRecord *record = find_message_record(cursor, key, 7, 9, step.total, step.block, step.repair);
        if (message == nullptr)
            message = record->message;
        expect(record->message == message, "one message for the key, the source and the identifier", frame);
        // The frame that opens the message expects 0 here; the later ones point back to it.
        expect(record->first_frame == (frame == 101 ? 0 : 101), "the message's first frame", frame);
        expect(record->duplicate_of == step.duplicate_of, "duplicate of", frame);
        expect(record->source_blocks == step.source_blocks, "source blocks so far", frame);
        expect(record->repair_blocks == step.repair_blocks, "repair blocks so far", frame);
        expect(record->total_changed == step.total_changed, "total changed", frame);
        expect(record->complete == step.complete, "complete", frame);
    }
    PduAnalysisCursor cursor;
    begin_pdu_records(cursor, state, keys(++frame), true);
    // Only the identifier changes, from 9 to 10. Source block 0 was already seen under 9, so this
    // also checks that duplicates are judged within one message.
    const MessageRecord *other = find_message_record(cursor, key, 7, 10, 3, 0, false);
    expect(other->message != message && other->duplicate_of == 0, "another identifier, another message", frame);
}

// Both ends are inclusive, so 4 to 9 names 6 blocks, and an end before the start names none. The
// count has 64 bits because the full int32_t range holds 2^32 blocks, one more than 32 bits can
// express.
struct ReportStep {
    int32_t start;
    int32_t end;
    bool names_blocks;
    uint64_t blocks;
};

const ReportStep report_steps[] = {
    { 4, 4, true, 1 },
    { 4, 9, true, 6 },
    { 9, 4, false, 0 },
    { INT32_MIN, INT32_MAX, true, uint64_t{ 1 } << 32 },
};

void test_reports(wmem_allocator_t *pool)
{
    unsigned step_number = 0;
    PduAnalysisCursor heard{};
    heard.keeps_reports = true;
    // The tail starts at the cursor's own list head, so that the first report kept becomes the
    // head. Copying a cursor in this state would leave the copy's tail pointing into the original.
    heard.report_tail = &heard.reports;
    PduAnalysisCursor unheard{};
    unheard.report_tail = &unheard.reports;
    for (const ReportStep &step : report_steps) {
        ++step_number;
        const ReportRecord report = make_report(3, 8, step.start, step.end);
        expect(report.names_blocks == step.names_blocks, "names blocks", step_number);
        expect(report.blocks == step.blocks, "blocks", step_number);
        keep_report(heard, pool, report);
        keep_report(unheard, pool, report);
    }
    unsigned kept = 0;
    for (const ReportRecord *report = heard.reports; report != nullptr; report = report->next) {
        // The bound is tested first, so a list that is too long fails the check without reading
        // past report_steps.
        expect(kept < G_N_ELEMENTS(report_steps) && report->start_block == report_steps[kept].start,
               "kept in order", kept);
        ++kept;
    }
    expect(kept == G_N_ELEMENTS(report_steps), "every report kept for a listener", kept);
    expect(unheard.reports == nullptr, "none kept without one", 0);
}

} // namespace

int main()
{
    wmem_init();
    // One allocator serves both scopes of the state and the reports, so everything the tests
    // allocate from it is released together.
    wmem_allocator_t *scope = wmem_allocator_new(WMEM_ALLOCATOR_SIMPLE);
    SequenceState state;
    init_sequence_state(state, scope, scope);
    // The tests share one state, so test_messages runs with the flows of test_flows still in it.
    test_flows(state);
    test_messages(state);
    test_reports(scope);
    // The state's records come from this allocator, so nothing may read them after this point;
    // wmem itself is shut down last.
    wmem_destroy_allocator(scope);
    wmem_cleanup();
    if (failures != 0) {
        fprintf(stderr, "%d failed\n", failures);
        return 1;
    }
    printf("sequence core: every step as expected\n");
    return 0;
}
