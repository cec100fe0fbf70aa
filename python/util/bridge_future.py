# The asyncio bridge's future class: its `cancel` stops the operation behind it
# before it returns, so a caller that awaits the cancelled future at once (asyncio
# then raises without a turn of the loop) finds the operation ended.
import asyncio


class Future(asyncio.Future):
    def cancel(self, msg=None):
        if not super().cancel(msg):
            return False
        self._kivo_stop()
        return True
