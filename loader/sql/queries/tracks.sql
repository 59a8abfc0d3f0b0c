-- The GPS track of each flow: longitude and latitude in frame-time order.
--
-- A GPS record belongs to the flow of the first Flow Extension of its
-- datagram: the flow name (its bytes up to the first zero) with the
-- datagram's source and destination address and port, as the plugin and the
-- flows query key a flow, so that two senders of one name are two tracks.
-- Datagrams without a Flow Extension make a track per source and
-- destination. Points without both a longitude and a latitude are left out.
-- Tracks run across captures in frame-time order.
SELECT
    flow,
    source,
    destination,
    concat(if(flow = '', '', concat(flow, ' ')), source, ' > ', destination, if(flow = '', ' (no flow)', '')) AS label,
    points[1].1 AS first_time,
    points[-1].1 AS last_time,
    arrayMap(x -> [x.5, x.6], points) AS coordinates
FROM
(
    SELECT
        flow,
        source,
        destination,
        arraySort(groupArray((time, capture, frame, position, x, y))) AS points
    FROM
    (
        SELECT capture, frame, position, time, x, y,
               concat(if(position(src, ':') > 0, concat('[', src, ']'), src), ':', toString(sport)) AS source,
               concat(if(position(dst, ':') > 0, concat('[', dst, ']'), dst), ':', toString(dport)) AS destination
        FROM
        (
            SELECT capture, frame, position, assumeNotNull(longitude) AS x, assumeNotNull(latitude) AS y
            FROM tovik_gps
            WHERE longitude IS NOT NULL AND latitude IS NOT NULL
        )
        ANY INNER JOIN (SELECT capture, frame, time, src, dst, sport, dport FROM tovik_pdus) USING (capture, frame)
    )
    ANY LEFT JOIN
    (
        SELECT capture, frame, argMin(assumeNotNull(name), position) AS flow,
               argMin(assumeNotNull(name_bytes), position) AS flow_bytes
        FROM tovik_flow
        WHERE name IS NOT NULL AND name_bytes IS NOT NULL
        GROUP BY capture, frame
    ) USING (capture, frame)
    GROUP BY flow, flow_bytes, source, destination
)
ORDER BY flow, source, destination
