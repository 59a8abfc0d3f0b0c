"""The frames of the profile's test, which the window shows too: a flow with
a position, lost, late and duplicated datagrams, and a duplicated Navrel
block, each with what the profile's columns and colouring rules show."""

from bodies import GPS, gps
from sequences import Datagram, data, flow
from tovikgen.datagram import LITTLE, ext


LATITUDE, LONGITUDE = 37.774929, -122.419418
POSITION = ext(LITTLE, GPS, gps(LITTLE, longitude=LONGITUDE, latitude=LATITUDE))


# (frame, what the profile's columns Flow, Sequence, Latitude, Longitude show
# (a position as the float sent), its colouring rule)
FRAMES = [
    (Datagram(flow(b'sensor01', 1), POSITION), ['sensor01', '1', LATITUDE, LONGITUDE], 'UDP'),
    (Datagram(flow(b'sensor01', 2)), ['sensor01', '2', '', ''], 'UDP'),
    (Datagram(flow(b'sensor01', 5)), ['sensor01', '5', '', ''], 'TOVIK lost'),
    (Datagram(flow(b'sensor01', 3)), ['sensor01', '3', '', ''], 'TOVIK late'),
    (Datagram(flow(b'sensor01', 3)), ['sensor01', '3', '', ''], 'TOVIK duplicate'),
    (Datagram(flow(b'a', 7), flow(b'b', 9)), ['a,b', '7,9', '', ''], 'UDP'),
    (Datagram(data(1, 9, 3, 0)), ['', '', '', ''], 'UDP'),
    (Datagram(data(1, 9, 3, 0)), ['', '', '', ''], 'TOVIK duplicate block'),
]
