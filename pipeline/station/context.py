"""What the routes and the workflows share: the station's folders, its database and
its job table, and the refusal a request gets when it asks for something that cannot be."""

import os
from dataclasses import dataclass, field

from . import library_sync, offload, shared, store as store_mod
from .jobs import JobTable


class Refused(Exception):
    """A request that cannot be done as asked; answered with `status` and the text."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


@dataclass
class Station:
    port: int
    db_path: str
    data_dir: str
    config_dir: str
    secret: str | None = None
    store: store_mod.Store = None
    jobs: JobTable = field(default_factory=JobTable)
    feed: shared.ChangeFeed = field(default_factory=shared.ChangeFeed)
    sharing: library_sync.Sharing = None
    queue: object = None  # the offload queue, made by the workflows when first used

    def __post_init__(self):
        self.store = self.store or store_mod.Store(self.db_path)
        self.sharing = self.sharing or library_sync.Sharing(self.store, self.feed, self.data_dir)

    @property
    def media_dir(self):
        return os.path.join(self.data_dir, "media")

    @property
    def backup_dir(self):
        return os.path.join(self.data_dir, "backups")

    def default_destinations(self):
        return offload.json_destinations(self.store.setting("default_destinations", "[]"))

    def backups(self):
        try:
            names = [n for n in os.listdir(self.backup_dir) if n.endswith(".db") and not n.startswith(".")]
        except FileNotFoundError:
            return []
        return sorted(names, reverse=True)

    def clip_media(self, clip_id, name):
        return os.path.join(self.media_dir, str(int(clip_id)), name)
