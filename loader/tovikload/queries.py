"""The analyst's queries (sql/queries/NAME.sql), and the GPS tracks written
as GeoJSON or drawn."""

import json
import math
import os
import re

from .clickhouse import ClickHouseError

QUERIES = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), 'sql', 'queries')
# Joins on (capture, frame) stay on each shard: the rows of a frame share one.
SETTINGS = {'distributed_product_mode': 'local'}


class QueryError(Exception):
    pass


def names():
    return sorted(name[:-4] for name in os.listdir(QUERIES) if name.endswith('.sql'))


def text(name):
    if not re.fullmatch(r'[a-z_]+', name) or name not in names():
        raise QueryError(f'no query {name!r}; the queries are: {", ".join(names())}')
    with open(os.path.join(QUERIES, name + '.sql'), encoding='utf-8') as f:
        return f.read()


def description(name):
    """The query file's first comment line."""
    for line in text(name).splitlines():
        if line.startswith('--'):
            return line[2:].strip()
    return ''


def run(store, name, output_format):
    """The query's answer in a ClickHouse output format."""
    if name == 'list':
        return ''.join(f'{query:8} {description(query)}\n' for query in names()).encode()
    statement = text(name).strip().rstrip(';')
    return store.entry.query(statement, settings=dict(SETTINGS, default_format=output_format))


def rows(store, name):
    try:
        return json.loads(run(store, name, 'JSON'))['data']
    except ClickHouseError as error:
        raise QueryError(str(error)) from None


# ------------------------------------------------------------ GPS tracks

def shortest(value):
    """A float32's shortest decimal text that reads back as the same float32."""
    import struct
    exact = struct.pack('<f', value)
    for digits in range(6, 10):
        candidate = float(f'{value:.{digits}g}')
        if struct.pack('<f', candidate) == exact:
            return candidate
    return value


def tracks(store):
    found = []
    for row in rows(store, 'tracks'):
        found.append({'flow': row['flow'], 'source': row['source'], 'destination': row['destination'],
                      'label': row['label'], 'first_time': int(row['first_time']), 'last_time': int(row['last_time']),
                      'coordinates': [[shortest(lon), shortest(lat)] for lon, lat in row['coordinates']]})
    return found


def geojson(found):
    features = []
    for track in found:
        coordinates = track['coordinates']
        # A track of one point is a Point: a LineString needs two.
        geometry = ({'type': 'LineString', 'coordinates': coordinates} if len(coordinates) > 1
                    else {'type': 'Point', 'coordinates': coordinates[0]})
        properties = {key: track[key] for key in ('flow', 'source', 'destination', 'label', 'first_time', 'last_time')}
        properties['points'] = len(coordinates)
        features.append({'type': 'Feature', 'geometry': geometry, 'properties': properties})
    return {'type': 'FeatureCollection', 'features': features}


def write_geojson(store, path):
    found = tracks(store)
    with open(path, 'w', encoding='utf-8') as f:
        json.dump(geojson(found), f)
        f.write('\n')
    return len(found)


class Picture:
    """Where a picture goes and in which of matplotlib's formats."""

    def __init__(self, path, format_, note=''):
        self.path, self.format, self.note = path, format_, note


def _pyplot():
    try:
        import matplotlib
        matplotlib.use('Agg')
        from matplotlib import pyplot
    except ImportError:
        raise QueryError('drawing needs matplotlib (Debian package python3-matplotlib)') from None
    return pyplot


def picture_path(path):
    """The picture's format from its file's extension, checked before anything is loaded or drawn."""
    pyplot = _pyplot()
    formats = pyplot.figure().canvas.get_supported_filetypes()
    pyplot.close('all')
    extension = os.path.splitext(path)[1][1:].lower()
    if not extension:
        return Picture(path + '.png', 'png', f' (PNG: {path} has no extension)')
    if extension not in formats:
        raise QueryError(f'{path}: matplotlib cannot draw .{extension} files; it draws '
                         + ', '.join(f'.{name}' for name in sorted(formats)))
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise QueryError(f'{path}: no such folder {folder}')
    return Picture(path, extension)


def draw_tracks(store, path, format_='png'):
    pyplot = _pyplot()
    found = tracks(store)
    figure, axes = pyplot.subplots(figsize=(8, 6), dpi=100)
    for track in found:
        longitudes = [point[0] for point in track['coordinates']]
        latitudes = [point[1] for point in track['coordinates']]
        line, = axes.plot(longitudes, latitudes, marker='.', markersize=3, linewidth=1.2, label=track['label'])
        axes.plot(longitudes[:1], latitudes[:1], marker='o', color=line.get_color())
    latitudes = [point[1] for track in found for point in track['coordinates']]
    if latitudes:  # a degree of longitude as long as it is there
        axes.set_aspect(1 / max(math.cos(math.radians(sum(latitudes) / len(latitudes))), 0.01))
    axes.set_xlabel('longitude (degrees)')
    axes.set_ylabel('latitude (degrees)')
    axes.set_title(f'GPS tracks of {len(found)} TOVIK flow{"s" * (len(found) != 1)} (start: large dot)')
    axes.grid(True, linewidth=0.3)
    if 0 < len(found) <= 12:
        # Beside the plot, not over the tracks.
        axes.legend(loc='upper left', bbox_to_anchor=(1.02, 1), borderaxespad=0, fontsize='small')
    try:
        figure.savefig(path, format=format_, bbox_inches='tight')
    except OSError as error:
        raise QueryError(f'{path}: cannot write it ({(error.strerror or str(error)).lower()})') from None
    finally:
        pyplot.close(figure)
    return len(found)
