"""Shared by the browser tests: Debian's headless Chromium driven by Selenium
(chromium, chromium-driver, python3-selenium), a fresh profile each time, and
named checks that wait (bounded) for a condition and record what failed.

    browser = Browser.open(width=1400, height=1100)   # None: skip (77)
"""
import os
import shutil
import tempfile

SKIP = 77


def find_browser():
    for name in ('chromium', 'chromium-browser'):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    def __init__(self, driver, profile, artefacts):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.support.ui import Select, WebDriverWait
        self.driver = driver
        self.profile = profile
        self.artefacts = artefacts
        self.By, self.Select, self.ActionChains, self.WebDriverWait = By, Select, ActionChains, WebDriverWait
        self.wait = WebDriverWait(driver, 15, poll_frequency=0.1)
        self.failures = []

    @staticmethod
    def open(artefacts, width=1400, height=1100):
        """A browser, or None with the reason printed when a part is missing."""
        browser, driver_path = find_browser(), shutil.which('chromedriver')
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError:
            print('SKIPPED: python3-selenium is not installed (apt-get install python3-selenium)')
            return None
        if not browser or not driver_path:
            print('SKIPPED: chromium or chromedriver is missing (apt-get install chromium chromium-driver)')
            return None
        os.makedirs(artefacts, exist_ok=True)
        profile = tempfile.TemporaryDirectory(prefix='plc-web-chromium-')
        options = webdriver.ChromeOptions()
        options.binary_location = browser
        for flag in ('--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                     '--disable-component-update', '--disable-sync', f'--window-size={width},{height}',
                     '--user-data-dir=' + profile.name):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument('--no-sandbox')  # Chromium's sandbox refuses to run as root
        return Browser(webdriver.Chrome(service=Service(driver_path), options=options), profile, artefacts)

    def check(self, name, condition):
        """Waits (at most 15 s) for condition() to be true; records a failure."""
        try:
            self.wait.until(lambda d: condition())
            print('ok  ', name)
            return True
        except Exception as e:  # noqa: BLE001 - the check's name says what failed
            self.failures.append(name)
            print('FAIL', name, type(e).__name__)
            return False

    def checker(self, failures, seconds):
        """check(name, condition[, explain]): as check(), with its own bound,
        failed names added to `failures` and explain() printed on a failure."""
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

    def css(self, selector):
        return self.driver.find_elements(self.By.CSS_SELECTOR, selector)

    def one(self, selector):
        return self.driver.find_element(self.By.CSS_SELECTOR, selector)

    def row(self, name, where='#vars'):
        return self.one(f'{where} tr.var[data-name="{name}"]')

    def value(self, name, where='#vars'):
        return self.row(name, where).find_element(self.By.CSS_SELECTOR, 'td.value').text.strip()

    def shot(self, name):
        path = os.path.join(self.artefacts, name + '.png')
        self.driver.save_screenshot(path)
        print('screenshot:', path)
        return path

    def close(self):
        """Script errors in the console count as failures; failed loads do
        not (refused literals, the stream while plc-host was away)."""
        logs = self.driver.get_log('browser') if hasattr(self.driver, 'get_log') else []
        for entry in logs:
            message = entry.get('message', '')
            if entry.get('level') == 'SEVERE' and 'Failed to load resource' not in message \
                    and 'ERR_CONNECTION_REFUSED' not in message and 'api/stream' not in message:
                print('browser console:', message)
                self.failures.append('script error: ' + message)
        self.driver.quit()
        self.profile.cleanup()
