-- Navrel messages that never got all their source blocks, with their first and last frames.
--
-- A message is a session key, source and message identifier, as the plugin's
-- Navrel table has it; its total is what its first record (in frame-time
-- order) states, and it is complete once it has that many distinct source
-- blocks (repair 0). Missing is the total less the distinct source blocks;
-- duplicates counts records whose block (of its kind, source or repair) came
-- before. The same message in several captures is one message.
SELECT
    lower(hex(session_key)) AS session_key,
    source_id AS source,
    message_id AS message,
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
        session_key, source_id, message_id,
        arraySort(groupArray((time, capture, frame, position, total_blocks, block_id, repair))) AS records
    FROM
    (
        SELECT capture, frame, position, assumeNotNull(session_key) AS session_key,
               assumeNotNull(source_id) AS source_id, assumeNotNull(message_id) AS message_id,
               assumeNotNull(total_blocks) AS total_blocks, assumeNotNull(block_id) AS block_id,
               assumeNotNull(repair) AS repair
        FROM tovik_navrel_data
        WHERE repair IS NOT NULL
    )
    ANY INNER JOIN (SELECT capture, frame, time FROM tovik_pdus) USING (capture, frame)
    GROUP BY session_key, source_id, message_id
)
WHERE NOT (total > 0 AND source_blocks >= total)
ORDER BY first_capture, first_frame, session_key, source, message
