"""Shared by the browser tests: Debian's headless Chromium driven by Selenium
(chromium, chromium-driver, python3-selenium), with a fresh profile.

    browser = open_browser()
    if isinstance(browser, str): skip with that reason (exit SKIP)
    browser.driver.get(url) ...
    failures += browser.close()   # script errors the page's console showed
"""
import os
import shutil
import tempfile

SKIP = 77


class Browser:
    def __init__(self, driver, profile, modules):
        self.driver = driver
        self.profile = profile
        self.By, self.WebDriverWait, self.Select, self.ActionChains = modules

    def checker(self, failures, seconds):
        """check(name, condition[, explain]): waits (bounded) until
        condition() holds, says ok or FAIL (with what explain() says), adds
        the name of a failed step to `failures`; true when it held."""
        wait = self.WebDriverWait(self.driver, seconds, poll_frequency=0.1)

        def check(name, condition, explain=None):
            try:
                wait.until(lambda d: condition())
                print('ok  ', name)
                return True
            except Exception as e:  # noqa: BLE001 - the step's name says what failed
                failures.append(name)
                print('FAIL', name, type(e).__name__, explain() if explain else '')
                return False
        return check

    def drawn_pixels(self, selector):
        """How many pixels the canvas at `selector` has drawn (a chart that
        has drawn holds pixels other than its transparent background)."""
        return self.driver.execute_script("""
            const c = document.querySelector(arguments[0]);
            if (!c || !c.width) return 0;
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
            return n;""", selector)

    def close(self):
        """Quits the browser; the script errors of the page's console, as
        failures. Failed loads are expected in these tests (refused calls, the
        stream while plc-host was away); a script error is not."""
        failures = []
        try:
            logs = self.driver.get_log('browser') if hasattr(self.driver, 'get_log') else []
            for entry in logs:
                message = entry.get('message', '')
                if entry.get('level') == 'SEVERE' and 'Failed to load resource' not in message \
                        and 'ERR_CONNECTION_REFUSED' not in message and 'api/stream' not in message:
                    print('browser console:', message)
                    failures.append('script error: ' + message)
        finally:
            self.driver.quit()
            self.profile.cleanup()
        return failures


def open_browser(window='1400,1100'):
    """A Browser, or the reason there is none (a text)."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.support.ui import Select, WebDriverWait
    except ImportError:
        return 'python3-selenium is not installed (apt-get install python3-selenium)'
    binary = shutil.which('chromium') or shutil.which('chromium-browser')
    driver_path = shutil.which('chromedriver')
    if not binary or not driver_path:
        return 'chromium or chromedriver is missing (apt-get install chromium chromium-driver)'
    profile = tempfile.TemporaryDirectory(prefix='plc-web-chromium-')
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for flag in ('--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--window-size=' + window,
                 '--user-data-dir=' + profile.name):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')  # Chromium's sandbox refuses to run as root
    try:
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
    except Exception:
        profile.cleanup()
        raise
    return Browser(driver, profile, (By, WebDriverWait, Select, ActionChains))
