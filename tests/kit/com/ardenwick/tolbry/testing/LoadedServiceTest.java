package com.ardenwick.tolbry.testing;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import com.ardenwick.tolbry.ServiceClassLoader;
import com.ardenwick.tolbry.tbrend;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.jar.JarEntry;
import java.util.jar.JarOutputStream;
import java.util.stream.Stream;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;
import org.junit.BeforeClass;
import org.junit.ClassRule;
import org.junit.Test;
import org.junit.rules.TemporaryFolder;
import org.junit.runner.Description;
import org.junit.runners.model.Statement;

/**
 * Services that TestHost loads as the host library does: from a directory or a
 * jar, through a fresh class loader that sees the jars beside the service but not
 * the test's class path, with the parameters that a host adds; and ServiceRule,
 * which starts and stops one for each test.
 */
public class LoadedServiceTest {
  @ClassRule public static final TemporaryFolder FOLDER = new TemporaryFolder();

  // Reports what it sees as headers: its name, path and location, its loaders,
  // which classes it finds, and what it logs.
  private static final String PROBE = String.join("\n",
      "package svc;",
      "import com.ardenwick.tolbry.*;",
      "public class Probe implements Service, Renderer {",
      "  static final String STATIC_CONTEXT =",
      "      String.valueOf(Thread.currentThread().getContextClassLoader());",
      "  private java.util.logging.Logger log = java.util.logging.Logger.getLogger(\"svc.probe\");",
      "  private HostLogHandler handler;",
      "  public Probe() {}",
      "  static String finds(String name) {",
      "    try { Class.forName(name, false, Probe.class.getClassLoader()); return \"yes\"; }",
      "    catch (ClassNotFoundException e) { return \"no\"; }",
      "  }",
      "  public boolean Init() {",
      "    if (ServiceCommand.current().getBoolean(\"refuse\", false)) return false;",
      "    handler = new HostLogHandler();",
      "    log.addHandler(handler);",
      "    log.setUseParentHandlers(false);",
      "    return true;",
      "  }",
      "  public boolean Command() {",
      "    ServiceCommand c = ServiceCommand.current();",
      "    c.addHttpHeader(\"name\", c.getServiceName());",
      "    c.addHttpHeader(\"path\", c.getParameter(ServiceCommand.SERVICE_PATH_PARAMETER));",
      "    c.addHttpHeader(\"location\", c.getLocation());",
      "    c.addHttpHeader(\"loader\", String.valueOf(Probe.class.getClassLoader()));",
      "    c.addHttpHeader(\"context\", String.valueOf(",
      "        Thread.currentThread().getContextClassLoader() == Probe.class.getClassLoader()));",
      "    c.addHttpHeader(\"static context\", STATIC_CONTEXT);",
      "    c.addHttpHeader(\"junit\", finds(\"org.junit.Assert\"));",
      "    c.addHttpHeader(\"kit\", finds(\"com.ardenwick.tolbry.testing.TestHost\"));",
      "    c.addHttpHeader(\"helper\", finds(\"lib.Helper\"));",
      "    c.addHttpHeader(\"count\", String.valueOf(c.getParameterCount()));",
      "    log.info(\"hello \" + c.getParameter(\"who\"));",
      "    new HostLoggerFinder().getLogger(\"svc.system\", Probe.class.getModule())",
      "        .log(System.Logger.Level.WARNING, \"careful {0}\", c.getParameter(\"who\"));",
      "    return true;",
      "  }",
      "  public boolean Exit() {",
      "    log.removeHandler(handler);",
      "    return !ServiceCommand.current().getBoolean(\"refuse\", false);",
      "  }",
      "  public boolean Render(tbrend r) {",
      "    r.setOutput(String.valueOf(Thread.currentThread().getContextClassLoader()));",
      "    return true;",
      "  }",
      "}");
  private static final String HELPER = "package lib; public class Helper {}";

  private static Path classes;  // classes/svc/Probe.class, with helper.jar in it
  private static Path jar;      // deploy/probe.jar, with helper.jar beside it

  private static Path compile(String name, String source) throws IOException {
    Path sources = FOLDER.newFolder().toPath();
    Path file = sources.resolve(name + ".java");
    Files.writeString(file, source);
    Path out = FOLDER.newFolder().toPath();
    JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
    int status = javac.run(null, null, null, "-d", out.toString(), "-cp",
        System.getProperty("java.class.path"), file.toString());
    assertEquals("javac of " + name, 0, status);
    return out;
  }

  private static void pack(Path classDir, Path jarFile) throws IOException {
    try (OutputStream file = Files.newOutputStream(jarFile);
        JarOutputStream out = new JarOutputStream(file);
        Stream<Path> walk = Files.walk(classDir)) {
      for (Path path : (Iterable<Path>) walk.filter(Files::isRegularFile)::iterator) {
        out.putNextEntry(new JarEntry(classDir.relativize(path).toString()));
        out.write(Files.readAllBytes(path));
        out.closeEntry();
      }
    }
  }

  @BeforeClass
  public static void buildServices() throws IOException {
    Path probe = compile("Probe", PROBE);
    Path helper = compile("Helper", HELPER);
    classes = probe;
    pack(helper, classes.resolve("helper.jar"));
    Path deploy = FOLDER.newFolder("deploy").toPath();
    jar = deploy.resolve("probe.jar");
    pack(probe, jar);
    pack(helper, deploy.resolve("helper.jar"));
  }

  private static Map<String, String> headers(TestHost host) {
    Map<String, String> headers = new LinkedHashMap<>();
    host.headers().forEach(h -> headers.put(h.name(), h.value()));
    return headers;
  }

  private record Deployment(String what, Path location, String path) {}

  @Test
  public void servicesSeeWhatTheHostGivesThem() {
    List<Deployment> deployments = List.of(
        new Deployment("directory", classes, classes + "/svc.Probe"),
        new Deployment("jar", jar, jar.getParent() + "/probe/svc.Probe"));
    for (Deployment d : deployments) {
      TestHost host = new TestHost().withParameter("who", "Ada");
      try (TestHost.LoadedService probe = host.load("probe", d.location(), "svc.Probe")) {
        assertTrue(d.what(), probe.init());
        assertTrue(d.what(), probe.command());
        String loader = "ServiceClassLoader[service \"probe\", " + d.location() + "]";
        Map<String, String> expected = new LinkedHashMap<>();
        expected.put("name", "probe");
        expected.put("path", d.path());
        expected.put("location", d.location().toString());
        expected.put("loader", loader);
        expected.put("context", "true");
        expected.put("static context", loader);
        expected.put("junit", "no");
        expected.put("kit", "no");
        expected.put("helper", "yes");
        expected.put("count", "3");  // the host's two and the test's one
        assertEquals(d.what(), expected, headers(host));
        assertEquals(d.what(), List.of(
            "[probe] INFO svc.probe: hello Ada\n",
            "[probe] WARNING svc.system: careful Ada\n"), host.messages());
        assertEquals(loader, probe.loader().toString());

        tbrend request = new tbrend(new byte[0], "", "", "", "");
        assertTrue(probe.render(request));
        assertEquals(loader, request.getOutputText());
        assertTrue(d.what(), probe.exit());
      }
    }
  }

  @Test
  public void theTestsOwnParametersWin() {
    TestHost host = new TestHost().withParameter("TB_JAVA_SERVICE_NAME", "mine");
    try (TestHost.LoadedService probe = host.load("probe", classes, "svc.Probe")) {
      assertTrue(probe.command());
      assertEquals("mine", headers(host).get("name"));
      assertEquals("2", headers(host).get("count"));
    }
  }

  @Test
  public void aMissingClassIsNamedWithItsLocation() {
    IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
        () -> new TestHost().load("probe", classes, "svc.Absent"));
    assertTrue(e.getMessage(), e.getMessage().contains("svc.Absent not found in " + classes));
  }

  @Test
  public void theLoaderOfAClosedServiceIsClosed() throws Exception {
    TestHost.LoadedService probe = new TestHost().load("probe", jar, "svc.Probe");
    ServiceClassLoader loader = probe.loader();
    probe.close();
    assertThrows(ClassNotFoundException.class, () -> loader.loadClass("lib.Helper"));
  }

  // Runs `body` as a test under `rule`.
  private static void runUnder(ServiceRule rule, Runnable body) throws Throwable {
    Statement test = new Statement() {
      @Override public void evaluate() {
        body.run();
      }
    };
    rule.apply(test, Description.EMPTY).evaluate();
  }

  @Test
  public void theRuleRunsTheServiceDuringTheTest() throws Throwable {
    TestHost host = new TestHost().withParameter("who", "Grace");
    ServiceRule rule = new ServiceRule(host, "probe", classes, "svc.Probe");
    runUnder(rule, () -> {
      assertTrue(rule.service().command());
      assertEquals("probe", headers(host).get("name"));
    });
    assertEquals(List.of("[probe] INFO svc.probe: hello Grace\n",
        "[probe] WARNING svc.system: careful Grace\n"), host.messages());
    assertThrows(IllegalStateException.class, rule::service);
  }

  @Test
  public void theRuleFailsATestWhoseServiceRefusesToStartOrStop() throws Throwable {
    TestHost host = new TestHost().withParameter("refuse", "yes");
    ServiceRule rule = new ServiceRule(host, "probe", classes, "svc.Probe");
    boolean[] ran = {false};
    AssertionError refused =
        assertThrows(AssertionError.class, () -> runUnder(rule, () -> ran[0] = true));
    assertTrue(refused.getMessage(), refused.getMessage().contains("Init of the service probe"));
    assertFalse("the test ran without its service", ran[0]);

    // Started, and refusing to stop once the test has set the parameter.
    TestHost stopping = new TestHost();
    ServiceRule second = new ServiceRule(stopping, "probe", classes, "svc.Probe");
    AssertionError kept = assertThrows(AssertionError.class,
        () -> runUnder(second, () -> stopping.withParameter("refuse", "on")));
    assertTrue(kept.getMessage(), kept.getMessage().contains("Exit of the service probe"));
  }
}
