#!/usr/bin/env python3
"""Writes the right-hand URDF template of the calibration into a C++ source.

The template is the transmitter-base hand (root link "emf_tx") with the
whole link and joint tree, joint axes and limits, and display geometry. The
calibration patches its model-dependent numbers in place, so every origin is
written with `xyz` first and `rpy` second: the left-hand mirror rewrites
exactly that form. No final newline. Standard library only.

usage: gen_hand_urdf.py <output .cpp>
"""

import math
import os
import sys

# --- numbers ------------------------------------------------------------------


def num(value):
    """Ten decimals, never a negative zero."""
    return "%.10f" % (value + 0.0)


def vec(values):
    return " ".join(num(v) for v in values)


ZEROS = vec((0.0, 0.0, 0.0))

# --- palm line rotation: +Z turned onto the direction of a vector -------------


def axis_rotation(axis, angle):
    if angle == 0.0:
        return [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    s, c = math.sin(angle), math.cos(angle)
    x, y, z = axis
    k = [[0.0, -z, y], [z, 0.0, -x], [-y, x, 0.0]]
    kk = [[sum(k[r][i] * k[i][col] for i in range(3)) for col in range(3)] for r in range(3)]
    ident = [[1.0 if r == col else 0.0 for col in range(3)] for r in range(3)]
    return [[ident[r][col] + s * k[r][col] + (1.0 - c) * kk[r][col] for col in range(3)]
            for r in range(3)]


def matrix_to_rpy(m):
    r20 = m[2][0]
    if abs(r20) < 1.0:
        pitch = -math.asin(r20)
        cp = math.cos(pitch)
        return (math.atan2(m[2][1] / cp, m[2][2] / cp), pitch, math.atan2(m[1][0] / cp, m[0][0] / cp))
    if r20 <= -1.0:
        return (math.atan2(m[0][1], m[0][2]), math.pi / 2.0, 0.0)
    return (-math.atan2(m[0][1], -m[0][2]), -math.pi / 2.0, 0.0)


def palm_line(v):
    """Origin (midpoint), rpy and length of a cylinder from the wrist to v."""
    length = math.sqrt(sum(c * c for c in v))
    d = [c / length for c in v]
    a = (-d[1], d[0], 0.0)  # +Z x d
    a2 = a[0] * a[0] + a[1] * a[1] + a[2] * a[2]
    if a2 > 2.0 ** -104:
        na = math.sqrt(a2)
        rot = axis_rotation([c / na for c in a], math.acos(d[2]))
    elif d[2] < 0.0:
        rot = axis_rotation([1.0, 0.0, 0.0], math.pi)
    else:
        rot = axis_rotation([1.0, 0.0, 0.0], 0.0)
    return [c / 2.0 for c in v], matrix_to_rpy(rot), length


# --- the hand -------------------------------------------------------------------

COLORS = {
    "thumb": "0.8 0.2 0.2 1",
    "index": "0.2 0.8 0.2 1",
    "middle": "0.2 0.2 0.8 1",
    "ring": "0.9 0.6 0.1 1",
    "pinky": "0.7 0.2 0.8 1",
}
COILS = ["thumb", "index", "middle", "ring", "pinky"]
CHAINS = ["index_finger", "middle_finger", "ring_finger", "pinky"]

THUMB_BASE = (0.040, 0.0, -0.029)
THUMB_BASE_RPY = (0.0, -0.0610865238, 0.0)
THUMB_BONES = (0.040, 0.034, 0.025)
FINGER_BASES = [
    (0.025, -0.0004250474, -0.076),
    (0.005, -0.0004322340, -0.079),
    (-0.013, -0.0004904035, -0.070),
    (-0.033, -0.0005110676, -0.062),
]
FINGER_BONES = [
    (0.0441, 0.0228, 0.0210),
    (0.0455, 0.0260, 0.0225),
    (0.0457, 0.0260, 0.0218),
    (0.0330, 0.0180, 0.0210),
]
LIMIT = '<limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />'


class Writer:
    def __init__(self):
        self.lines = []

    def line(self, depth, text):
        self.lines.append("  " * depth + text)

    def visual(self, name, shape, material, rgba, origin=None):
        self.line(2, f'<visual name="{name}">')
        if origin is not None:
            self.line(3, f'<origin xyz="{origin[0]}" rpy="{origin[1]}" />')
        self.line(3, "<geometry>")
        self.line(4, shape)
        self.line(3, "</geometry>")
        self.line(3, f'<material name="{material}">')
        self.line(4, f'<color rgba="{rgba}" />')
        self.line(3, "</material>")
        self.line(2, "</visual>")

    def link(self, name, visuals):
        self.line(1, f'<link name="{name}">')
        for v in visuals:
            self.visual(*v[:4], origin=v[4] if len(v) > 4 else None)
        self.line(1, "</link>")

    def joint(self, name, parent, child, xyz, rpy, axis=None):
        kind = "fixed" if axis is None else "revolute"
        self.line(1, f'<joint name="{name}" type="{kind}">')
        self.line(2, f'<parent link="{parent}" />')
        self.line(2, f'<child link="{child}" />')
        self.line(2, f'<origin xyz="{xyz}" rpy="{rpy}" />')
        if axis is not None:
            self.line(2, f'<axis xyz="{axis}" />')
            self.line(2, LIMIT)
        self.line(1, "</joint>")


def dot(link, color):
    return (f"{link}_dot", '<sphere radius="0.005" />', f"{link}_mat", color)


def bone_line(link, length, color):
    origin = (vec((0.0, 0.0, -length / 2.0)), ZEROS)
    return (f"{link}_line", f'<cylinder radius="0.0015" length="{num(length)}" />',
            f"{link}_line_mat", color, origin)


def nail(name):
    return (name, '<box size="0.0056 0.009 0.0006" />', "nail_mat", "0.94 0.82 0.75 0.9",
            ("0 -0.002 0", "-1.5707963268 0 0"))


def chain_link(w, link, color, parent, joint, xyz, rpy, axis=None, bone=None, tip_nail=None):
    visuals = [dot(link, color)]
    if bone is not None:
        visuals.append(bone_line(link, bone, color))
    if tip_nail is not None:
        visuals.append(nail(tip_nail))
    w.link(link, visuals)
    w.joint(joint, parent, link, xyz, rpy, axis)


def template():
    w = Writer()
    w.lines.append("<?xml version='1.0' encoding='utf-8'?>")
    w.lines.append('<robot name="right_hand">')
    w.link("emf_tx", [("emf_tx_body", '<box size="0.020 0.005 0.021" />', "emf_tx_mat",
                       "0.82 0.47 0.47 0.85")])
    w.joint("emf_tx_to_wrist", "emf_tx", "wrist", vec((0.0, 0.030, 0.045)), ZEROS)
    wrist = [("wrist_dot", '<sphere radius="0.007" />', "wrist_mat", "0.5 0.5 0.5 1")]
    for i, (base, finger) in enumerate(zip([THUMB_BASE] + FINGER_BASES, COILS)):
        mid, rpy, length = palm_line(base)
        wrist.append((f"wrist_palm_{i}", f'<cylinder radius="0.0015" length="{num(length)}" />',
                      f"wrist_palm_{i}_mat", COLORS[finger], (vec(mid), vec(rpy))))
    w.link("wrist", wrist)

    c = COLORS["thumb"]
    p, m, d = THUMB_BONES
    chain_link(w, "thumb_metacarpal", c, "wrist", "thumb_metacarpal_fixed", vec(THUMB_BASE),
               vec(THUMB_BASE_RPY))
    chain_link(w, "thumb_proximal_rot", c, "thumb_metacarpal", "thumb_cmc_rot", "0 0 0",
               vec((0.0, 0.0, math.pi / 4.0)), axis="0 0 1")
    chain_link(w, "thumb_proximal_abd", c, "thumb_proximal_rot", "thumb_cmc_flex", "0 0 0",
               "0 0 0", axis="1 0 0")
    chain_link(w, "thumb_proximal", c, "thumb_proximal_abd", "thumb_cmc_abd", "0 0 0", "0 0 0",
               axis="0 1 0", bone=p)
    chain_link(w, "thumb_middle", c, "thumb_proximal", "thumb_mcp", vec((0.0, 0.0, -p)), "0 0 0",
               axis="1 0 0", bone=m)
    chain_link(w, "thumb_distal", c, "thumb_middle", "thumb_ip", vec((0.0, 0.0, -m)), "0 0 0",
               axis="1 0 0", bone=d)
    chain_link(w, "thumb_tip", c, "thumb_distal", "thumb_tip_fixed", vec((0.0, 0.0, -d)), "0 0 0",
               tip_nail="thumb_nail")

    for f, base, bones, coil in zip(CHAINS, FINGER_BASES, FINGER_BONES, COILS[1:]):
        c = COLORS[coil]
        p, m, d = bones
        chain_link(w, f"{f}_metacarpal", c, "wrist", f"{f}_metacarpal_fixed", vec(base), ZEROS)
        chain_link(w, f"{f}_proximal_abd", c, f"{f}_metacarpal", f"{f}_mcp_flex", "0 0 0",
                   "0 0 0", axis="1 0 0")
        chain_link(w, f"{f}_proximal", c, f"{f}_proximal_abd", f"{f}_mcp_abd",
                   "0 0 0.0000000000", "0 0 0", axis="0 1 0", bone=p)
        chain_link(w, f"{f}_middle", c, f"{f}_proximal", f"{f}_pip", vec((0.0, 0.0, -p)), "0 0 0",
                   axis="1 0 0", bone=m)
        chain_link(w, f"{f}_distal", c, f"{f}_middle", f"{f}_dip", vec((0.0, 0.0, -m)), "0 0 0",
                   axis="1 0 0", bone=d)
        chain_link(w, f"{f}_tip", c, f"{f}_distal", f"{f}_tip_fixed", vec((0.0, 0.0, -d)),
                   "0 0 0", tip_nail=f"{f}_nail")

    tips = ["thumb_tip"] + [f"{f}_tip" for f in CHAINS]
    coil_origin = ("0 0 0", "1.5707963268 0 0")
    for coil, tip in zip(COILS, tips):
        link = f"{coil}_rx_coil"
        w.link(link, [
            (f"{link}_body", '<cylinder radius="0.003" length="0.002" />', f"{link}_mat",
             "0.82 0.47 0.47 0.85", coil_origin),
            (f"{link}_winding", '<cylinder radius="0.002" length="0.0004" />',
             "rx_coil_winding_mat", "0.67 0.33 0.33 1", coil_origin),
        ])
        w.joint(f"{link}_fixed", tip, link, vec((0.0, -0.005, 0.005)), "0 0 0")
    for coil, tip in zip(COILS, tips):
        for kind, xyz, rgba in (("fingerpad", (0.0, 0.005, 0.002), "1 0.6 0 0.85"),
                                ("fingertip", (0.0, 0.002, -0.002), "1 1 0 0.9")):
            link = f"{coil}_{kind}_cp"
            w.link(link, [(f"{link}_dot", '<sphere radius="0.0030000000" />', f"{link}_mat", rgba,
                           ("0 0 0", "0 0 0"))])
            w.joint(f"{link}_fixed", tip, link, vec(xyz), ZEROS)
    w.lines.append("</robot>")
    return "\n".join(w.lines)


DELIMITER = "KIVO_URDF"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gen_hand_urdf.py <output .cpp>")
    text = template()
    assert f"){DELIMITER}\"" not in text
    source = "\n".join([
        "// Generated by telvar/api/gen_hand_urdf.py; do not edit.",
        '#include "telvar/api/urdf_template.hpp"',
        "",
        "namespace kivo::telvar::api {",
        "",
        f'const std::string_view kHandUrdfTemplate = R"{DELIMITER}({text}){DELIMITER}";',
        "",
        "}  // namespace kivo::telvar::api",
        "",
    ])
    out = sys.argv[1]
    os.makedirs(os.path.dirname(out), exist_ok=True)
    # Leave an unchanged file alone so the rebuild stays incremental.
    if not os.path.exists(out) or open(out, encoding="utf-8").read() != source:
        with open(out, "w", encoding="utf-8", newline="\n") as f:
            f.write(source)


if __name__ == "__main__":
    main()
