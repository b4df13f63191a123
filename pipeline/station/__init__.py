"""The console service's inner parts, one module per concern.

    store      the station database: connections, transactions, migrations, start checks,
               and every query and change of the records
    files      files written whole: temporary name, flushed, renamed, folder flushed
    jobs       the job table: long work off the event loop, cancellable
    offload    scanning a source, verified copies to every destination, resume
    hashlist   ASC MHL 2.0 histories written into each destination
    media      FFprobe and FFmpeg: probe, thumbnail, proxy, frame-accurate delivery renders
    timecode   frames and timecode labels at every rate, drop-frame included
    camera     what cameras record: reel, camera, lens, ISO, white balance from tags and sidecars
    handoff    clip maps for editorial: JSON, CSV, CMX 3600 EDL, ALE, FCPXML
    pages      the console, Settings and Help pages, built from the static files
    context    the station (folders, database, jobs) and the refusal a request can get
    catalog    what the console reads and changes: clips, marks, clip maps, settings, backups
    workflows  the work that chains jobs: offload, preview, delivery, checks, recovery
    server     HTTP: the event-driven server, its route table, its guard and input bounds
"""

APP_NAME = "Quenmar"
APP_VERSION = "0.1.0"
