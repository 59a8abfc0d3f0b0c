"""TOVIK datagrams and the captures that carry them, built for the tests, the
fuzzers, the benchmarks and the docs' pictures:

- datagram: extensions and PDUs by hand, in either byte order, and the codes
  the plugin decodes;
- generator: random datagrams, valid or broken in the ways that matter, and
  related ones for the sequence analysis;
- mix: the benchmark's mixes;
- pcap: classic pcap files of Ethernet/IPv4/UDP frames, written and read;
- hexcap: captures from commented hex, through text2pcap;
- progress: the long runs' progress line.

Importers find it on PYTHONPATH (ctest sets it) or, for the programs in bench/,
fuzz/ and docs/tools/, through the link to it beside them.
"""
