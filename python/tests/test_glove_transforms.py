"""The glove's transforms from the simulated glove (a right hand)."""
from sim_devices import connect, mgr, sims  # noqa: F401
from waiting import eventually


def first_value(sub):
    # A list, so that the poll ends on any value, whatever its truth.
    return eventually(lambda: (v := sub.recv()) is not None and [v], "a value")[0]


def test_tf_static_yields_the_gloves_record(sims, mgr):
    connect(mgr, sims("glove"), "right_hand")
    sub = mgr.tf_static().subscribe()
    try:
        record = first_value(sub)
    finally:
        sub.close()
    tx, imu = record.transforms
    assert (tx.parent_frame_id, tx.child_frame_id) == ("r_wrist", "r_hand_emf_tx")
    assert (imu.parent_frame_id, imu.child_frame_id) == ("r_wrist", "r_palm_imu_link")
    assert tx.timestamp_us == imu.timestamp_us > 0
    assert list(tx.translation) == list(imu.translation)


def test_tf_follows_the_simulated_palm(sims, mgr):
    connect(mgr, sims("glove"), "right_hand")
    sub = mgr.subscribe("/tf")
    try:
        record = first_value(sub)
    finally:
        sub.close()
    (t,) = record.transforms
    assert (t.parent_frame_id, t.child_frame_id) == ("waist", "r_wrist")
    assert t.timestamp_us > 0
