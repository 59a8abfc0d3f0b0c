-- Lost, duplicated and late datagrams of each flow, per UTC day of the frame times.
--
-- A flow is a flow name (its bytes up to the first zero) with the source and
-- destination address and port of its datagrams, as the plugin's flows table
-- has it (an IPv6 address in brackets before its port); every Flow Extension
-- is one record. Within a day, the records are
-- taken in frame-time order (then capture, frame, position) and the sequence
-- numbers read as unsigned 32-bit numbers: lost counts the numbers between the
-- lowest and the highest that never came, duplicates the records whose number
-- came before, late the first records of a number lower than one before it.
-- A flow that restarts or wraps within a day shows its jump as lost numbers,
-- where the plugin starts a new run; days and captures are counted apart only
-- by the day: the same flow in two captures of a day is one row.
--
-- Each count is one pass over the flow-day's records: late needs them in
-- order, as arrays of numbers (sorted by their frame time, capture and
-- position), in which a record is late when it is the first of its number
-- (arrayEnumerateUniq) and the highest number before it is higher. That
-- running highest, less the record's own number, is a running sum that
-- never goes below zero (arrayCumSumNonNegative of the negated steps).
SELECT
    flow,
    source,
    destination,
    day,
    datagrams,
    toUInt64(highest) - lowest + 1 - distinct_numbers AS lost,
    datagrams - distinct_numbers AS duplicates,
    arraySum(arrayMap((occurrence, behind) -> occurrence = 1 AND behind > 0,
                      arrayEnumerateUniq(numbers),
                      arrayCumSumNonNegative(arrayMap(step -> -step, arrayDifference(numbers))))) AS late,
    first_record.2 AS first_frame,
    last_record.2 AS last_frame,
    first_record.1 AS first_capture,
    last_record.1 AS last_capture
FROM
(
    SELECT
        flow, source, destination, day, datagrams, lowest, highest, distinct_numbers, first_record, last_record,
        arraySort((n, t, c, p) -> (t, c, p), arrayMap(n -> toInt64(n), unsorted), times, captures, places) AS numbers
    FROM
    (
    SELECT
        flow, source, destination, day,
        count() AS datagrams,
        min(number) AS lowest,
        max(number) AS highest,
        uniqExact(number) AS distinct_numbers,
        argMin((substring(capture, 1, 16), frame), (time, capture_order, place)) AS first_record,
        argMax((substring(capture, 1, 16), frame), (time, capture_order, place)) AS last_record,
        -- Arrays of fixed-size values, a column each: about 24 bytes a record.
        groupArray(number) AS unsorted,
        groupArray(time) AS times,
        groupArray(capture_order) AS captures,
        groupArray(place) AS places
    FROM
    (
        SELECT flow, flow_bytes, source, destination, day, capture, frame, position, time, number,
               -- The first 64 bits of a capture's hash order captures as its hex text does.
               reinterpretAsUInt64(reverse(unhex(substring(capture, 1, 16)))) AS capture_order,
               toUInt64(frame) * 65536 + position AS place
        FROM tovik_flow_records
        WHERE 1 /* scope */
    )
    GROUP BY flow, flow_bytes, source, destination, day
    )
)
ORDER BY day, first_capture, first_frame, flow, source, destination
