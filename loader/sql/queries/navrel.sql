-- Navrel messages that never got all their source blocks, with their first and last frames.
--
-- A message is a session key, source and message identifier, as the plugin's
-- Navrel table has it; its total is what its first record (in frame-time
-- order) states, and it is complete once it has that many distinct source
-- blocks (repair 0). Missing is the total less the distinct source blocks;
-- duplicates counts records whose block (of its kind, source or repair) came
-- before. The same message in several captures is one message.
SELECT
    lower(hex(key)) AS session_key,
    source_number AS source,
    message_number AS message,
    records[1].5 AS total,
    arrayReduce('uniqExact', arrayMap(x -> x.6, arrayFilter(x -> x.7 = 0, records))) AS source_blocks,
    arrayReduce('uniqExact', arrayMap(x -> x.6, arrayFilter(x -> x.7 != 0, records))) AS repair_blocks,
    if(total > source_blocks, total - source_blocks, 0) AS missing,
    length(records) - arrayReduce('uniqExact', arrayMap(x -> (x.7 != 0, x.6), records)) AS duplicates,
    substring(records[1].2, 1, 16) AS first_capture,
    records[1].3 AS first_frame,
    substring(records[-1].2, 1, 16) AS last_capture,
    records[-1].3 AS last_frame
FROM
(
    SELECT
        key, source_number, message_number,
        arraySort(groupArray((time, capture, frame, position, stated_total, block, is_repair))) AS records
    FROM
    (
        -- (Aliases are seen by WHERE: they must not hide the columns it tests.)
        SELECT capture, frame, position, assumeNotNull(session_key) AS key,
               assumeNotNull(source_id) AS source_number, assumeNotNull(message_id) AS message_number,
               assumeNotNull(total_blocks) AS stated_total, assumeNotNull(block_id) AS block,
               assumeNotNull(repair) AS is_repair
        FROM tovik_navrel_data
        WHERE repair IS NOT NULL AND block_id IS NOT NULL AND total_blocks IS NOT NULL
              AND message_id IS NOT NULL AND source_id IS NOT NULL AND session_key IS NOT NULL
    )
    ANY INNER JOIN (SELECT capture, frame, time FROM tovik_pdus) USING (capture, frame)
    GROUP BY key, source_number, message_number
)
WHERE NOT (total > 0 AND source_blocks >= total)
ORDER BY first_capture, first_frame, session_key, source, message
