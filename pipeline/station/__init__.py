"""The console service's inner parts, one module per concern.

    store      the station database: connections, transactions, migrations, start checks
    jobs       the job table: long work off the request threads, cancellable
    offload    scanning a source, verified copies to every destination, resume
    hashlist   ASC MHL 2.0 histories written into each destination
    media      FFprobe and FFmpeg: probe, thumbnail, proxy, delivery renders
    handoff    clip maps for editorial: JSON, CSV, CMX 3600 EDL
    pages      the console, Settings and Help pages, built from the static files
    web        HTTP: the server, its safety checks and routing
"""

APP_NAME = "Quenmar"
APP_VERSION = "0.1.0"
