"""An aiosmtpd handler that keeps every message byte for byte.

Each message N becomes msg-N.envelope (the MAIL FROM and RCPT TO lines) and
msg-N.eml (the data as received, written under another name first so that a
reader never sees half a message).
"""
import os


class Saver:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    @classmethod
    def from_cli(cls, parser, *args):
        if len(args) != 1:
            parser.error("Saver needs the inbox folder")
        return cls(args[0])

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "msg-%d" % self.count)
        with open(base + ".envelope", "w") as f:
            # aiosmtpd keeps the null sender as "<>", other senders bare.
            f.write("MAIL FROM:<%s>\n" % (envelope.mail_from or "").strip("<>"))
            for recipient in envelope.rcpt_tos:
                f.write("RCPT TO:<%s>\n" % recipient)
        with open(base + ".part", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".part", base + ".eml")
        return "250 Message accepted for delivery"
