from enum import Enum


class KivoHandProfile(str, Enum):
    KIVO_HAND = "kivohand"
    KIVO_HAND_2 = "kivohand2"
