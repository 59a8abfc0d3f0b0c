-- The GPS track of each flow: longitude and latitude in frame-time order.
--
-- A GPS record belongs to the flow named by the first Flow Extension of its
-- datagram (its name as the details show it); datagrams without one make a
-- track per source address and port. Points without both a longitude and a
-- latitude are left out. Tracks run across captures in frame-time order.
SELECT
    flow,
    source,
    points[1].1 AS first_time,
    points[-1].1 AS last_time,
    arrayMap(x -> [x.5, x.6], points) AS coordinates
FROM
(
    SELECT
        flow,
        if(flow = '', concat(src, ':', toString(sport)), '') AS source,
        arraySort(groupArray((time, capture, frame, position, x, y))) AS points
    FROM
    (
        SELECT capture, frame, position, time, src, sport, x, y
        FROM
        (
            SELECT capture, frame, position, assumeNotNull(longitude) AS x, assumeNotNull(latitude) AS y
            FROM tovik_gps
            WHERE longitude IS NOT NULL AND latitude IS NOT NULL
        )
        ANY INNER JOIN (SELECT capture, frame, time, src, sport FROM tovik_pdus) USING (capture, frame)
    )
    ANY LEFT JOIN
    (
        SELECT capture, frame, argMin(assumeNotNull(name), position) AS flow
        FROM tovik_flow
        WHERE name IS NOT NULL
        GROUP BY capture, frame
    ) USING (capture, frame)
    GROUP BY flow, source
)
ORDER BY flow, source
