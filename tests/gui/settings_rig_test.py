"""The Docker migration window against the rig's real test service: the window's test program
(app_settings_qt_reports_test, offscreen) runs the rig bundle's real tamsctl, which reaches the
service and finds no source engine; the window shows "Failed to start migration".

    settings_rig_test.py BUILD_DIR SOURCE_DIR
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import Rig, SKIP, in_sudo_group, session_bus  # noqa: E402

BUILD = SOURCE = None


class SettingsRigTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(BUILD, SOURCE)
        self.addCleanup(self.rig.close)

    def test_migration_without_a_source_engine(self):
        rig = self.rig
        rig.start_guest()
        rig.spawn_daemon()
        self.assertTrue(rig.wait_control(30), rig.log_text()[-2000:])
        program = os.path.join(BUILD, "app", "settings", "qt", "app_settings_qt_reports_test")
        env = dict(rig.env, QT_QPA_PLATFORM="offscreen",
                   TAMS_VODU_EXE=os.path.join(rig.bundle, "vodu"),
                   TAMS_RIG_TAMSCTL=os.path.join(rig.bundle, "bin", "tamsctl"))
        out = subprocess.run([program, "--gtest_filter=Migration.RigRealToolWithoutASourceEngine"],
                             env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(out.returncode, 0, out.stdout[-3000:] + out.stderr[-2000:])
        self.assertIn("[  PASSED  ] 1 test", out.stdout)
        self.assertNotIn("SKIPPED", out.stdout)
        self.assertIn("rig migration: ", out.stdout)
        print(out.stdout[out.stdout.index("rig migration: "):].splitlines()[0], file=sys.stderr)
        # The service is still there after the tool's run.
        self.assertTrue(rig.wait_control(10))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    if not os.path.exists(os.path.join(BUILD, "app", "settings", "qt",
                                       "app_settings_qt_reports_test")):
        print("SKIP: the window tests are not built (no Qt)")
        sys.exit(SKIP)
    session_bus()
    if in_sudo_group():
        print("SKIP: the rig's user is in the sudo group")
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0], "-v"])
