"""tshark's PDML output read back: each frame's TOVIK items, their texts and
the bytes they stand over, and the plugin's lines printed before it."""

import xml.etree.ElementTree as ElementTree

from tovikgen import hexcap


class Item:
    """One tree item as tshark reports it; offsets are relative to the TOVIK payload."""

    def __init__(self, element):
        self.name = element.get('name', '')
        # Text-only items have no showname; a field's showname may be empty.
        self.text = element.get('showname', element.get('show', ''))
        self.start = int(element.get('pos', '0')) - hexcap.PAYLOAD_OFFSET
        self.size = int(element.get('size', '0'))
        fields = [child for child in element if child.tag == 'field']
        # Hidden items (the typed values) are not shown in the tree.
        self.children = [Item(child) for child in fields if child.get('hide') != 'yes']
        self.hidden = [Item(child) for child in fields if child.get('hide') == 'yes']
        self.value = element.get('show', '')

    @property
    def span(self):
        return (self.start, self.size)

    def texts(self):
        return [child.text for child in self.children]

    def typed(self):
        """Every hidden item below this one, in tree order: the typed values."""
        found = []
        for item in self.hidden:
            found.append(item)
            found += item.typed()
        return found

    def __repr__(self):
        return f'Item({self.text!r}, {self.start}, {self.size}, {self.texts()!r})'


class Packet:
    """The TOVIK part of one dissected frame."""

    def __init__(self, element, output_lines):
        self.output = output_lines  # the plugin's lines printed while dissecting it
        self.protocol = None
        self.extensions = []  # top-level items that follow the protocol item
        self.malformed = False
        self.protocols = []
        for proto in element.findall('proto'):
            name = proto.get('name')
            self.protocols.append(name)
            if name == 'tovik':
                self.protocol = Item(proto)
            elif name == 'fake-field-wrapper' and self.protocol is not None:
                self.extensions.extend(Item(field) for field in proto.findall('field'))
            elif name == '_ws.malformed':
                self.malformed = True

    def header(self):
        return [(item.text, item.start, item.size) for item in self.protocol.children]

    def outline(self):
        """The extension items' texts, each with its detail lines' texts."""
        return [(item.text, item.texts()) for item in self.extensions]


def parse_pdml(stdout):
    """Splits tshark's PDML output into Packets, each with the plugin lines printed before it."""
    packets, pending, xml_lines = [], [], []
    document = []
    for line in stdout.splitlines():
        if line and line[0] not in '< ':
            pending.append(line)
            continue
        document.append(line)
        if line.startswith('<pdml'):
            pending = []  # start-up lines such as the bound ports
        elif line.startswith('<packet>'):
            xml_lines.append(pending)
            pending = []
    root = ElementTree.fromstring('\n'.join(document))
    for element, lines in zip(root.findall('packet'), xml_lines):
        packets.append(Packet(element, lines))
    return packets
