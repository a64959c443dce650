// Seeds one generated torrent on 127.0.0.1 for the browser tests: makes the
// files and the .torrent in the folder given, prints one JSON line (magnet
// link, .torrent path, content folder, hash, port), and seeds until standard
// input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "common/json.h"
#include "engine/torrent_fixture.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tvf_loopback_seeder FOLDER\n");
        return 2;
    }
    using namespace tvf::test;
    MadeTorrent t = makeTorrent(
        argv[1], "WebSample",
        {{"WebSample/part-one.bin", 300 * 1024}, {"WebSample/extra/part-two.bin", 120 * 1024}});
    Seeder seeder;
    seeder.seed(t);
    int port = seeder.port();
    std::string magnet = "magnet:?xt=urn:btih:" + t.hash + "&dn=" + t.name +
                         "&x.pe=127.0.0.1:" + std::to_string(port);
    tvf::Json line = {{"magnet", magnet},  {"torrent", t.torrentFile},
                      {"data", t.dataDir}, {"hash", t.hash},
                      {"port", port},      {"name", t.name}};
    std::cout << line.dump() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}
