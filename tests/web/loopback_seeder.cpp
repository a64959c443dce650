// Seeds one generated torrent on 127.0.0.1 for the browser tests: makes the
// files and the .torrent in the folder given, prints one JSON line (magnet
// link, .torrent path, content folder, hash, port, and the .torrent of a
// second torrent to upload), and seeds until standard input closes.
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
    // A second torrent, not seeded: the page uploads its .torrent file.
    MadeTorrent upload = makeTorrent(std::string(argv[1]) + "/upload", "WebUpload",
                                     {{"WebUpload/WebUpload.bin", 64 * 1024}});
    Seeder seeder;
    seeder.seed(t);
    int port = seeder.port();
    std::string magnet = "magnet:?xt=urn:btih:" + t.hash + "&dn=" + t.name +
                         "&x.pe=127.0.0.1:" + std::to_string(port);
    tvf::Json line = {{"magnet", magnet},
                      {"torrent", t.torrentFile},
                      {"data", t.dataDir},
                      {"hash", t.hash},
                      {"port", port},
                      {"name", t.name},
                      {"upload", upload.torrentFile}};
    std::cout << line.dump() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}
