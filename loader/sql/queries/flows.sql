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
SELECT
    shown_name AS flow,
    concat(if(position(src, ':') > 0, concat('[', src, ']'), src), ':', toString(sport)) AS source,
    concat(if(position(dst, ':') > 0, concat('[', dst, ']'), dst), ':', toString(dport)) AS destination,
    day,
    length(numbers) AS datagrams,
    toUInt64(arrayReduce('max', numbers)) - arrayReduce('min', numbers) + 1 - arrayReduce('uniqExact', numbers) AS lost,
    length(numbers) - arrayReduce('uniqExact', numbers) AS duplicates,
    arraySum(arrayMap(i -> (i > 1 AND indexOf(numbers, numbers[i]) = i
                            AND numbers[i] < arrayReduce('max', arraySlice(numbers, 1, i - 1))),
                      arrayEnumerate(numbers))) AS late,
    frames[1].2 AS first_frame,
    frames[-1].2 AS last_frame,
    substring(frames[1].1, 1, 16) AS first_capture,
    substring(frames[-1].1, 1, 16) AS last_capture
FROM
(
    SELECT
        shown_name, raw_name, src, dst, sport, dport,
        toDate(toDateTime(intDiv(time, 1000000000), 'UTC'), 'UTC') AS day,
        arraySort(groupArray((time, capture, frame, position, number))) AS records,
        arrayMap(x -> x.5, records) AS numbers,
        arrayMap(x -> (x.2, x.3), records) AS frames
    FROM
    (
        -- (Aliases are seen by WHERE: they must not hide the columns it tests.)
        SELECT capture, frame, position, assumeNotNull(name) AS shown_name, assumeNotNull(name_bytes) AS raw_name,
               toUInt32(assumeNotNull(sequence)) AS number
        FROM tovik_flow
        WHERE sequence IS NOT NULL AND name_bytes IS NOT NULL AND name IS NOT NULL
    )
    ANY INNER JOIN
    (
        SELECT capture, frame, time, src, dst, sport, dport FROM tovik_pdus
    ) USING (capture, frame)
    GROUP BY shown_name, raw_name, src, dst, sport, dport, day
)
ORDER BY day, first_capture, first_frame, flow, source, destination
