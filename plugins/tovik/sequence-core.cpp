/* sequence-core.cpp
 * The sequence analysis's records, found on the first pass and kept per PDU.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#include "sequence-core.h"

#include <algorithm>
#include <cstring>

namespace {

/* Further behind the highest than this, a number starts a new run. */
constexpr uint32_t restart_distance = 1000;
// Differences between sequence numbers are taken modulo 2^32, and one below this half counts as
// ahead. With the highest at 0xFFFFFFFE, number 1 is 3 ahead, not far behind.
constexpr uint32_t half_range = 0x80000000u;

// For a given hash, different values give different results, since the multiplier is odd and the
// product wraps at 32 bits. Collisions come only from chaining several values.
guint mix(guint hash, uint32_t value) { return (hash ^ value) * 0x9E3779B1u; }

/* Four bytes at a time: the host's own address hash goes byte by byte. */
guint mix_address(guint hash, const address &addr)
{
    hash = mix(hash, static_cast<uint32_t>(addr.type));
    const uint8_t *bytes = static_cast<const uint8_t *>(addr.data);
    int i = 0;
    // An address of 6 bytes gives one word here and two single bytes below; one of length 0 adds
    // only its type, and its data is not read.
    for (; i + 4 <= addr.len; i += 4) {
        uint32_t word;
        memcpy(&word, bytes + i, 4);
        hash = mix(hash, word);
    }
    for (; i < addr.len; ++i)
        hash = mix(hash, bytes[i]);
    return hash;
}

// Must depend on nothing that flow_equal ignores, or equal flows would land in different places of
// the map. The ports alone hash alike in both directions; the addresses, mixed in one after the
// other, depend on their order.
guint flow_key_hash(const FlowState *flow)
{
    guint hash = mix(flow->src_port, flow->dst_port);
    for (int i = 0; i < flow->name_length; ++i)
        hash = hash * 31u + flow->name[i];
    return mix_address(mix_address(hash, flow->src), flow->dst);
}

/* Keys carry their hash: the map asks for it again each time it grows. */
guint flow_hash(gconstpointer key) { return static_cast<const FlowState *>(key)->hash; }

// The name lengths are compared before memcmp, which then stays within the filled part of both
// names. Source is compared with source, so the two directions of a conversation are separate
// flows.
gboolean flow_equal(gconstpointer a, gconstpointer b)
{
    const FlowState *x = static_cast<const FlowState *>(a);
    const FlowState *y = static_cast<const FlowState *>(b);
    return x->src_port == y->src_port && x->dst_port == y->dst_port && x->name_length == y->name_length &&
           memcmp(x->name, y->name, x->name_length) == 0 && addresses_equal(&x->src, &y->src) &&
           addresses_equal(&x->dst, &y->dst);
}

// Reads the first eight bytes of the session key, so session_key_size must not be less;
// message_equal compares the whole key.
guint message_key_hash(const MessageState *message)
{
    uint32_t key[2];
    memcpy(key, message->session_key, sizeof key);
    const guint ids = mix(static_cast<uint32_t>(message->source_id), static_cast<uint32_t>(message->message_id));
    return mix(mix(ids, key[0]), key[1]);
}

guint message_hash(gconstpointer key) { return static_cast<const MessageState *>(key)->hash; }

// The total is left out of the key on purpose: a record stating another total still finds its
// message, and can then be marked total_changed.
gboolean message_equal(gconstpointer a, gconstpointer b)
{
    const MessageState *x = static_cast<const MessageState *>(a);
    const MessageState *y = static_cast<const MessageState *>(b);
    return x->source_id == y->source_id && x->message_id == y->message_id &&
           memcmp(x->session_key, y->session_key, session_key_size) == 0;
}

guint flow_number_hash(gconstpointer key)
{
    const FlowRecord *record = static_cast<const FlowRecord *>(key);
    return mix(mix(record->flow->ordinal, record->run), record->sequence);
}

// The run is part of the key, so a number used again after a restart is new there and not a
// duplicate.
gboolean flow_number_equal(gconstpointer a, gconstpointer b)
{
    const FlowRecord *x = static_cast<const FlowRecord *>(a);
    const FlowRecord *y = static_cast<const FlowRecord *>(b);
    return x->flow == y->flow && x->run == y->run && x->sequence == y->sequence;
}

guint message_block_hash(gconstpointer key)
{
    const MessageRecord *record = static_cast<const MessageRecord *>(key);
    return mix(mix(record->message->ordinal, record->repair), static_cast<uint32_t>(record->block));
}

// Source block 3 and repair block 3 of one message are different blocks.
gboolean message_block_equal(gconstpointer a, gconstpointer b)
{
    const MessageRecord *x = static_cast<const MessageRecord *>(a);
    const MessageRecord *y = static_cast<const MessageRecord *>(b);
    return x->message == y->message && x->repair == y->repair && x->block == y->block;
}

/* The first record in the set like this one, or nullptr after adding it as
 * the first: one look-up in the common case, where it is the first. */
template <typename Record>
const Record *first_like(wmem_map_t *set, Record *record)
{
    // The record is both key and value, so the fields its hash reads must be set before this call
    // and stay unchanged afterwards.
    Record *first = static_cast<Record *>(wmem_map_insert(set, record, record));
    if (first != nullptr)
        wmem_map_insert(set, first, first); /* the key stayed; the value goes back */
    return first;
}

uint64_t run_numbers_lost(const FlowState &flow)
{
    // The one is added in 64 bits, so a run spanning the whole 32-bit range gives 2^32 and not 0.
    // With lowest 0xFFFFFFFF and highest 2 the span is 4; if three distinct numbers were seen, one
    // is lost.
    const uint64_t span = static_cast<uint32_t>(flow.highest - flow.lowest) + uint64_t{ 1 };
    return span > flow.distinct_in_run ? span - flow.distinct_in_run : 0;
}

// Overwrites the bounds that run_numbers_lost needs, so a finished run's losses must be added up
// first. The count starts at 0 because the caller's remember() then counts this record. A new flow
// is zeroed, so its first run is 1.
void start_run(FlowState &flow, FlowRecord &record)
{
    ++flow.run;
    flow.highest = record.sequence;
    flow.lowest = record.sequence;
    flow.distinct_in_run = 0;
}

/* The record's number counts as seen in its flow's current run. */
void remember(SequenceState &state, FlowState &flow, FlowRecord &record)
{
    // Set before the look-up, because the run is part of the key.
    record.run = flow.run;
    if (first_like(state.flow_numbers, &record) == nullptr)
        ++flow.distinct_in_run;
}

/* Addresses of IPv4 and IPv6 are kept inside the flow; others are copied. */
void keep_address(wmem_allocator_t *scope, address &kept, uint8_t (&room)[16], const address &from)
{
    if (from.len > 0 && static_cast<size_t>(from.len) <= sizeof room) {
        memcpy(room, from.data, from.len);
        // The kept address now points into the flow itself, so a FlowState must not be moved or
        // copied to another place once it is filled.
        set_address(&kept, from.type, from.len, room);
    } else {
        copy_address_wmem(scope, &kept, &from);
    }
}

FlowState *find_or_add_flow(SequenceState &state, const DatagramKeys &keys, const uint8_t (&name)[flow_name_size],
                            bool &added)
{
    // A key on the stack: only the fields that the hash and the comparison read are filled in.
    FlowState wanted;
    wanted.name_length = 0;
    // A name with no zero byte uses the full size, and one that starts with zero has length 0,
    // which is still a valid key. Bytes after the first zero do not tell flows apart.
    while (wanted.name_length < flow_name_size && name[wanted.name_length] != 0) {
        wanted.name[wanted.name_length] = name[wanted.name_length];
        ++wanted.name_length;
    }
    /* The lookup borrows the packet's addresses; the kept flow copies them. */
    wanted.src = *keys.src;
    wanted.dst = *keys.dst;
    wanted.src_port = keys.src_port;
    wanted.dst_port = keys.dst_port;
    wanted.hash = flow_key_hash(&wanted);
    FlowState *flow = static_cast<FlowState *>(wmem_map_lookup(state.flows, &wanted));
    added = flow == nullptr;
    if (added) {
        flow = wmem_new0(state.scope, FlowState);
        flow->hash = wanted.hash;
        memcpy(flow->name, wanted.name, sizeof flow->name);
        flow->name_length = wanted.name_length;
        keep_address(state.scope, flow->src, flow->address_bytes[0], *keys.src);
        keep_address(state.scope, flow->dst, flow->address_bytes[1], *keys.dst);
        flow->src_port = keys.src_port;
        flow->dst_port = keys.dst_port;
        // Taken before the insertion, so the first flow gets 0.
        flow->ordinal = wmem_map_size(state.flows);
        wmem_map_insert(state.flows, flow, flow);
    }
    return flow;
}

/* The rows of the flow analysis, tried in order. */
void classify(SequenceState &state, FlowState &flow, FlowRecord &record)
{
    const uint32_t sequence = record.sequence;
    // Unsigned subtraction handles the wrap: from highest 0xFFFFFFFF to number 1 is 2 ahead, so
    // one number, 0, was skipped.
    const uint32_t ahead = sequence - flow.highest;
    const bool is_ahead = ahead != 0 && ahead < half_range;
    // A repeat of the highest number is neither ahead nor behind: both distances are 0, and it
    // goes on to the duplicate check.
    const uint32_t behind = !is_ahead ? flow.highest - sequence : 0;
    if (is_ahead && ahead > 1) {
        // From highest 10 to number 14, three are missing. This record keeps that figure even if
        // they arrive later; the flow's total from run_numbers_lost then shrinks.
        record.lost = ahead - 1;
        flow.highest = sequence;
        remember(state, flow, record);
        return;
    }
    // A number exactly 1000 behind is still looked up as a duplicate or late one; 1001 behind
    // starts a new run.
    if (behind > restart_distance) {
        record.restart = true;
        // Must come before start_run, which discards the old run's bounds and count.
        flow.lost_in_earlier_runs += run_numbers_lost(flow);
        start_run(flow, record);
        remember(state, flow, record);
        return;
    }
    record.run = flow.run;
    if (const FlowRecord *first = first_like(state.flow_numbers, &record); first != nullptr) {
        // A duplicate leaves the run's bounds and its distinct count as they were.
        record.duplicate_of = first->frame;
        return;
    }
    ++flow.distinct_in_run;
    // Larger steps returned above, so the number here is exactly one ahead and nothing was
    // skipped.
    if (is_ahead) {
        flow.highest = sequence;
    } else {
        record.late = true;
        // Distances from the highest are compared, not the numbers, so this holds across a wrap.
        // After 18, 19 and 20, number 15 is 5 behind against 2 and becomes the lowest: the span is
        // 6 with 4 seen, so 16 and 17 now count as lost.
        if (behind > flow.highest - flow.lowest)
            flow.lowest = sequence;
    }
}

/* Every analysed PDU's records, in the order the first pass met them: by
 * frame, then by layer. An array in the state's memory, doubled when full,
 * costs a fraction of the host's per-frame data, which allocates twice and
 * sorts a list for each entry. */
/* The first pass: the PDU's entry, made with its first record. */
PduRecords &stored_records(PduAnalysisCursor &cursor)
{
    SequenceState &state = *cursor.state;
    if (cursor.stored == no_pdu_records) {
        if (state.pdu_count == state.pdu_room) {
            // Growing may move the array. The cursor therefore keeps an index, and a reference
            // returned from here must not be held past the next call that adds an entry.
            state.pdu_room = state.pdu_room == 0 ? 1024 : 2 * state.pdu_room;
            const size_t size = state.pdu_room * sizeof *state.pdus;
            state.pdus = static_cast<PduRecords *>(wmem_realloc(state.scope, state.pdus, size));
        }
        cursor.stored = state.pdu_count++;
        state.pdus[cursor.stored] = PduRecords{ cursor.keys.frame, cursor.keys.layer, nullptr, nullptr };
    }
    return state.pdus[cursor.stored];
}

/* Later passes: the PDU's entry, if the first pass made one. */
} // namespace

unsigned find_stored_records(const SequenceState &state, const DatagramKeys &keys)
{
    const PduRecords *first = state.pdus;
    const PduRecords *end = first + state.pdu_count;
    const auto before = [](const PduRecords &kept, const PduRecords &wanted) {
        return kept.frame != wanted.frame ? kept.frame < wanted.frame : kept.layer < wanted.layer;
    };
    const PduRecords wanted{ keys.frame, keys.layer, nullptr, nullptr };
    // The search needs the array sorted by frame and layer. It gives the first entry not before
    // the wanted one, which may be another PDU's: with frames 5 and 7 stored, looking for 6 finds
    // 7, hence the check below. An empty array gives end at once.
    const PduRecords *found = std::lower_bound(first, end, wanted, before);
    if (found == end || found->frame != wanted.frame || found->layer != wanted.layer)
        return no_pdu_records;
    return static_cast<unsigned>(found - first);
}

namespace {

/* Later passes: the PDU's next stored record of a kind, as the first pass
 * kept them in PDU order. */
template <typename Record>
const Record *next_stored(Record *&next)
{
    // Records are matched by position only, so a later pass must ask for them in the same order as
    // the first pass did.
    const Record *record = next;
    if (record != nullptr)
        next = record->next;
    return record;
}

/* The first pass: a record joins its PDU's list of its kind. */
template <typename Record>
void keep(PduAnalysisCursor &cursor, Record *PduRecords::*list, Record **&tail, Record *record)
{
    // This pointer into the array is used just once, below; the tail then moves to the record's
    // own next field, which stays put when the array grows.
    if (tail == nullptr)
        tail = &(stored_records(cursor).*list);
    *tail = record;
    tail = &record->next;
}

} // namespace

// Can go down as well as up, since late numbers fill gaps in the current run; losses of earlier
// runs are fixed.
uint64_t flow_numbers_lost(const FlowState &flow)
{
    return flow.lost_in_earlier_runs + run_numbers_lost(flow);
}

void init_sequence_state(SequenceState &state, wmem_allocator_t *owner, wmem_allocator_t *scope)
{
    const auto map = [owner, scope](GHashFunc hash, GEqualFunc equal) {
        return owner != scope ? wmem_map_new_autoreset(owner, scope, hash, equal) : wmem_map_new(scope, hash, equal);
    };
    // Also clears the array's pointer and counts, so the first stored PDU allocates it.
    state = SequenceState{};
    state.scope = scope;
    state.flows = map(flow_hash, flow_equal);
    state.messages = map(message_hash, message_equal);
    state.flow_numbers = map(flow_number_hash, flow_number_equal);
    state.message_blocks = map(message_block_hash, message_block_equal);
}

// Without this, the next capture would write into released memory. The maps need no such call when
// they were made to reset with their scope.
void forget_pdus(SequenceState &state)
{
    state.pdus = nullptr;
    state.pdu_count = 0;
    state.pdu_room = 0;
}


const FlowRecord *find_flow_record(PduAnalysisCursor &cursor, const uint8_t (&name)[flow_name_size],
                                   uint32_t sequence)
{
    // The name and the sequence number are not looked at here: the stored record already has the
    // result.
    if (!cursor.first_pass)
        return next_stored(cursor.next_flow);
    SequenceState &state = *cursor.state;
    const DatagramKeys &keys = cursor.keys;
    bool added;
    FlowState *flow = find_or_add_flow(state, keys, name, added);
    FlowRecord *record = wmem_new0(state.scope, FlowRecord);
    record->flow = flow;
    record->sequence = sequence;
    record->frame = keys.frame;
    if (added) {
        start_run(*flow, *record);
        remember(state, *flow, *record);
    } else {
        // The previous frame and time must be read before they are overwritten below. Duplicates
        // and late records update them too, so "previous" means capture order, not sequence order.
        record->previous_frame = flow->last_frame;
        nstime_delta(&record->time_delta, keys.arrival, &flow->last_time);
        classify(state, *flow, *record);
    }
    flow->last_frame = keys.frame;
    flow->last_time = *keys.arrival;

    keep(cursor, &PduRecords::flows, cursor.flow_tail, record);
    return record;
}

const MessageRecord *find_message_record(PduAnalysisCursor &cursor, const uint8_t (&session_key)[session_key_size],
                                         int32_t source_id, int32_t message_id, int32_t total, int32_t block_id,
                                         bool repair)
{
    if (!cursor.first_pass)
        return next_stored(cursor.next_message);
    SequenceState &state = *cursor.state;
    const uint32_t frame = cursor.keys.frame;
    MessageState wanted;
    memcpy(wanted.session_key, session_key, session_key_size);
    wanted.source_id = source_id;
    wanted.message_id = message_id;
    wanted.hash = message_key_hash(&wanted);
    MessageState *message = static_cast<MessageState *>(wmem_map_lookup(state.messages, &wanted));
    MessageRecord *record = wmem_new0(state.scope, MessageRecord);
    if (message == nullptr) {
        message = wmem_new0(state.scope, MessageState);
        message->hash = wanted.hash;
        memcpy(message->session_key, session_key, session_key_size);
        message->source_id = source_id;
        message->message_id = message_id;
        message->total = total;
        message->first_frame = frame;
        message->ordinal = wmem_map_size(state.messages);
        wmem_map_insert(state.messages, message, message);
    } else {
        // Stays 0 on the record that created the message.
        record->first_frame = message->first_frame;
    }
    record->message = message;
    record->block = block_id;
    record->repair = repair;
    record->frame = frame;

    if (const MessageRecord *first = first_like(state.message_blocks, record); first != nullptr)
        record->duplicate_of = first->frame;
    else
        ++(repair ? message->repair_blocks : message->source_blocks);
    // Copied after this block was counted, so later passes show the counts as they stood at this
    // record and not the final ones.
    record->source_blocks = message->source_blocks;
    record->repair_blocks = message->repair_blocks;
    record->total_changed = total != message->total;
    // Only distinct source blocks count, and just one record completes a message: with total 3,
    // blocks 0, 1, 1, 2 complete it at the fourth record. A total of zero or less never completes,
    // and testing that first keeps the cast from turning a negative total into a huge one.
    if (!message->complete && message->total > 0 &&
        record->source_blocks >= static_cast<uint32_t>(message->total)) {
        message->complete = true;
        record->complete = true;
    }

    keep(cursor, &PduRecords::messages, cursor.message_tail, record);
    return record;
}

ReportRecord make_report(int32_t reporter, int32_t missing_source, int32_t start_block, int32_t end_block)
{
    ReportRecord report{};
    report.reporter = reporter;
    report.missing_source = missing_source;
    report.start_block = start_block;
    report.end_block = end_block;
    report.names_blocks = end_block >= start_block;
    // Widened before subtracting, since the full int32_t range holds 2^32 blocks. Blocks 5 to 9
    // give 5, equal ends give 1, and an end below the start gives 0.
    report.blocks = report.names_blocks ? static_cast<uint64_t>(int64_t{ end_block } - start_block) + 1 : 0;
    return report;
}

void keep_report(PduAnalysisCursor &cursor, wmem_allocator_t *pool, const ReportRecord &report)
{
    // begin_pdu_records turns this off, so whoever wants the reports must set it after that call
    // and before the first report.
    if (!cursor.keeps_reports)
        return;
    ReportRecord *kept = wmem_new(pool, ReportRecord);
    *kept = report;
    // The copy brought along the caller's next pointer; the list must end here.
    kept->next = nullptr;
    *cursor.report_tail = kept;
    // Before the first report the tail points at the cursor's own reports field, so a cursor must
    // not be copied and then used in place of the original.
    cursor.report_tail = &kept->next;
}
